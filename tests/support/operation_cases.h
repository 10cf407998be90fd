// The named operations as table rows: how each is called in both forms and the
// exact request table the server must receive. Shared by the tests over the scripted
// RPC client and over a real server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumo/types.h"
#include "qpx/zelmo_client/client.h"
#include "qpx/zelmo_client/common.h"

namespace op_cases {

inline constexpr uint32 kAsyncTimeout = 321;
inline const char* const kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl";

inline CLU_List Names() {
    CLU_List l;
    l.Append(std::string("a"));
    l.Append(std::string("b"));
    return l;
}

// One expected request: keys in order with their values (and so their types).
struct Expected {
    Expected& operator()(const char* key, const CLU_Entry& value) {
        fTable.Set(key, value);
        return *this;
    }
    template <class T>
    Expected& Add(const char* key, const T& value) {
        CLU_Entry e;
        e.Set(value);
        return (*this)(key, e);
    }
    CLU_Table fTable;
};

inline Expected E() {
    return Expected();
}

struct OpCase {
    const char* fName;
    uint32 fCommand;
    std::function<void(QPX_Client&)> fSync;
    std::function<void(QPX_Client&)> fAsync;
    CLU_Table fRequest;
    bool fAsyncDiffers = false;
    CLU_Table fAsyncRequest;
};

inline std::string Describe(const CLU_Table& t) {
    std::string s;
    for (auto it = t.begin(); it != t.end(); ++it)
        s += it.key() + ":" + char(it->GetType()) + " ";
    return s;
}

// The flattened form carries the keys in byte order, so the expected table goes
// through it too.
inline void ExpectSame(const CLU_Table& got, const CLU_Table& expected, const char* what) {
    CL_Blob bytes;
    expected.Flatten(bytes);
    bytes.Seek(0, CL_SEEK_SET);
    CLU_Table want;
    want.Unflatten(bytes);
    ASSERT_EQ(Describe(got), Describe(want)) << what;
    for (auto it = want.begin(); it != want.end(); ++it)
        EXPECT_TRUE(*got.Get(it.key()) == *it) << what << " " << it.key();
}

inline std::vector<OpCase> Cases() {
    static bool f = false;
    std::vector<OpCase> c;
    auto add = [&](const char* name, uint32 cmd, std::function<void(QPX_Client&)> sync,
                   std::function<void(QPX_Client&)> async, const Expected& e) {
        c.push_back(OpCase{name, cmd, sync, async, e.fTable, false, CLU_Table()});
    };
    uint32 t = kAsyncTimeout;
    add(
        "ListDrivers", 4,
        [](QPX_Client& q) {
            CLU_List l;
            q.ListDrivers(true, &l);
        },
        [t](QPX_Client& q) { q.ListDrivers(true, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("CONFIGURED", true));
    add(
        "ListDatabases", 5,
        [](QPX_Client& q) {
            CLU_Table x;
            q.ListDatabases("drv", false, &x);
        },
        [t](QPX_Client& q) {
            q.ListDatabases("drv", false, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("DRIVER", std::string("drv")).Add("QUICK", false));
    add(
        "CreateDatabase", 6,
        [](QPX_Client& q) { q.CreateDatabase("pw", "drv", "db", "desc", nullptr); },
        [t](QPX_Client& q) {
            q.CreateDatabase("pw", "drv", "db", "desc", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("DESC", std::string("desc")));
    add(
        "OpenDatabase", 7,
        [](QPX_Client& q) {
            CLU_Table x;
            q.OpenDatabase("drv", "db", &x);
        },
        [t](QPX_Client& q) { q.OpenDatabase("drv", "db", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("DRIVER", std::string("drv")).Add("NAME", std::string("db")));
    add(
        "CloseDatabase", 8, [](QPX_Client& q) { q.CloseDatabase(true); },
        [t](QPX_Client& q) { q.CloseDatabase(true, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("BACKUP", true));
    add(
        "UpgradeDatabase", 9,
        [](QPX_Client& q) {
            CLU_List l;
            uint32 a, b;
            q.UpgradeDatabase("pw", "drv", "db", &l, &a, &b);
        },
        [t](QPX_Client& q) {
            q.UpgradeDatabase("pw", "drv", "db", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db")));
    add(
        "DeleteDatabase without cloud flag", 10,
        [](QPX_Client& q) { q.DeleteDatabase("pw", "drv", "db", nullptr); },
        [t](QPX_Client& q) {
            q.DeleteDatabase("pw", "drv", "db", nullptr, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db")));
    add(
        "DeleteDatabase with cloud flag", 10,
        [](QPX_Client& q) { q.DeleteDatabase("pw", "drv", "db", &f); },
        [t](QPX_Client& q) {
            q.DeleteDatabase("pw", "drv", "db", &f, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("DELETE_CLOUD_DATA", false));
    auto query = [&](bool native) {
        add(
            native ? "QueryDatabase native" : "QueryDatabase", native ? 12 : 11,
            [native](QPX_Client& q) {
                uint32 n;
                CLU_List a, b;
                q.QueryDatabase("select 1", &n, &a, &b, native, true, false, nullptr);
            },
            [t, native](QPX_Client& q) {
                q.QueryDatabase("select 1", nullptr, nullptr, nullptr, native, true, false, nullptr,
                                t);
            },
            E().Add("QUERY", std::string("select 1"))
                .Add("FULL_COLUMNS_LIST", true)
                .Add("COLLAPSE_BLOBS", false));
    };
    query(false);
    query(true);
    add(
        "BackupDatabase", 14,
        [](QPX_Client& q) { q.BackupDatabase("pw", "drv", "db", "bk", true, false, 3, true); },
        [t](QPX_Client& q) {
            q.BackupDatabase("pw", "drv", "db", "bk", true, false, 3, true, nullptr, nullptr,
                             nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("BACKUP_NAME", std::string("bk"))
            .Add("AUTO_BACKUP", true)
            .Add("OVERWRITE", false)
            .Add("POSITION", 3LL)
            .Add("STORE_INDEX", true));
    add(
        "BackupDatabase without driver", 14,
        [](QPX_Client& q) { q.BackupDatabase("pw", "", "", "bk", false, true, 0, false); },
        [t](QPX_Client& q) {
            q.BackupDatabase("pw", "", "", "bk", false, true, 0, false, nullptr, nullptr, nullptr,
                             nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string())
            .Add("NAME", std::string())
            .Add("BACKUP_NAME", std::string("bk"))
            .Add("AUTO_BACKUP", false)
            .Add("OVERWRITE", true)
            .Add("POSITION", 0LL)
            .Add("STORE_INDEX", false));
    c.back().fAsyncDiffers = true;
    c.back().fAsyncRequest = E().Add("PASSWORD", std::string("pw"))
                                 .Add("BACKUP_NAME", std::string("bk"))
                                 .Add("AUTO_BACKUP", false)
                                 .Add("OVERWRITE", true)
                                 .Add("POSITION", 0LL)
                                 .Add("STORE_INDEX", false)
                                 .fTable;
    add(
        "RestoreDatabase", 15,
        [](QPX_Client& q) { q.RestoreDatabase("pw", "", "", "bk", true, true, 2, false); },
        [t](QPX_Client& q) {
            q.RestoreDatabase("pw", "", "", "bk", true, true, 2, false, nullptr, nullptr, nullptr,
                              nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string())
            .Add("NAME", std::string())
            .Add("BACKUP_NAME", std::string("bk"))
            .Add("CHANGE_UUID", true)
            .Add("OVERWRITE", true)
            .Add("POSITION", 2LL)
            .Add("RESTORE_INDEX", false));
    add(
        "ListBackups", 16,
        [](QPX_Client& q) {
            CLU_List l;
            q.ListBackups(0xFFFFFFFFu, &l);
        },
        [t](QPX_Client& q) { q.ListBackups(0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("POSITION", 4294967295LL));
    add(
        "DeleteBackup by name", 17, [](QPX_Client& q) { q.DeleteBackup(1, "pw", "bk"); },
        [t](QPX_Client& q) {
            q.DeleteBackup(1, "pw", "bk", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("BACKUP_NAME", std::string("bk"))
            .Add("POSITION", 1LL));
    add(
        "DeleteBackup by names", 17, [](QPX_Client& q) { q.DeleteBackup(1, "pw", Names()); },
        [t](QPX_Client& q) {
            q.DeleteBackup(1, "pw", Names(), nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw")).Add("BACKUP_NAME", Names()).Add("POSITION", 1LL));
    add(
        "OptimizeDatabase", 18, [](QPX_Client& q) { q.OptimizeDatabase("pw", "drv", "db"); },
        [t](QPX_Client& q) {
            q.OptimizeDatabase("pw", "drv", "db", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db")));
    add(
        "RepairDatabase", 65, [](QPX_Client& q) { q.RepairDatabase("pw", "drv", "db", "out"); },
        [t](QPX_Client& q) {
            q.RepairDatabase("pw", "drv", "db", "out", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("OUTPUT", std::string("out")));
    add(
        "IndexDatabase", 19, [](QPX_Client& q) { q.IndexDatabase("pw", "drv", "db", true, false); },
        [t](QPX_Client& q) {
            q.IndexDatabase("pw", "drv", "db", true, false, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("RESET", true)
            .Add("RUN", false));
    add(
        "GetClientList", 25,
        [](QPX_Client& q) {
            CLU_List l;
            q.GetClientList(false, true, &l);
        },
        [t](QPX_Client& q) { q.GetClientList(false, true, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("FULL", false).Add("ANY", true));
    add(
        "GetClientInfo by number", 26,
        [](QPX_Client& q) {
            CLU_Table x;
            q.GetClientInfo(7u, &x);
        },
        [t](QPX_Client& q) { q.GetClientInfo(7u, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("CLIENT_ID", 7LL));
    add(
        "GetClientInfo by text", 26,
        [](QPX_Client& q) {
            CLU_Table x;
            q.GetClientInfo(std::string("s-1"), &x);
        },
        [t](QPX_Client& q) {
            q.GetClientInfo(std::string("s-1"), nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("CLIENT_ID", std::string("s-1")));
    add(
        "KillClient by number", 27, [](QPX_Client& q) { q.KillClient(7u, "pw"); },
        [t](QPX_Client& q) { q.KillClient(7u, "pw", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("CLIENT_ID", 7LL).Add("PASSWORD", std::string("pw")));
    add(
        "KillClient by text", 27, [](QPX_Client& q) { q.KillClient(std::string("s-1"), "pw"); },
        [t](QPX_Client& q) {
            q.KillClient(std::string("s-1"), "pw", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("CLIENT_ID", std::string("s-1")).Add("PASSWORD", std::string("pw")));
    add(
        "Authenticate hashes a plain password", 32,
        [](QPX_Client& q) {
            CLU_Table x;
            q.Authenticate("user", "pw", &x);
        },
        [t](QPX_Client& q) { q.Authenticate("user", "pw", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("USERNAME", std::string("user")).Add("PASSWORD", QPX::GetPassword("pw")));
    add(
        "Authenticate keeps a domain account's password", 32,
        [](QPX_Client& q) {
            CLU_Table x;
            q.Authenticate("dom\\user", "pw", &x);
        },
        [t](QPX_Client& q) {
            q.Authenticate("dom\\user", "pw", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("USERNAME", std::string("dom\\user")).Add("PASSWORD", std::string("pw")));
    add(
        "Authenticate keeps a token", 32,
        [](QPX_Client& q) {
            CLU_Table x;
            q.Authenticate("user", kToken, &x);
        },
        [t](QPX_Client& q) {
            q.Authenticate("user", kToken, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("USERNAME", std::string("user")).Add("PASSWORD", std::string(kToken)));
    add(
        "Authenticate with a new password", 32,
        [](QPX_Client& q) {
            CLU_Table x;
            q.Authenticate("user", "old", "new", &x);
        },
        [t](QPX_Client& q) {
            q.Authenticate("user", "old", "new", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("USERNAME", std::string("user"))
            .Add("PASSWORD", QPX::GetPassword("old"))
            .Add("NEW_PASSWORD", QPX::GetPassword("new")));
    for (int32 limit : {0, -3}) {
        add(
            "FullTextSearch without limit", 21,
            [limit](QPX_Client& q) {
                CLU_List l;
                q.FullTextSearch("words", &l, limit);
            },
            [t, limit](QPX_Client& q) {
                q.FullTextSearch("words", limit, nullptr, nullptr, nullptr, nullptr, t);
            },
            E().Add("QUERY", std::string("words")));
    }
    add(
        "FullTextSearch with limit", 21,
        [](QPX_Client& q) {
            CLU_List l;
            q.FullTextSearch("words", &l, 10);
        },
        [t](QPX_Client& q) {
            q.FullTextSearch("words", 10, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("QUERY", std::string("words")).Add("LIMIT", 10LL));
    return c;
}

}  // namespace op_cases
