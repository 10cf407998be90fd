// Named server operations in both forms: the exact request table the server gets
// (keys, order, types and values), the command code, the time-outs, reply decoding
// and the database and user state they keep.
#include <gtest/gtest.h>

#include <functional>

#include "lumo/status.h"
#include "qpx/mock_rpc.h"
#include "qpx/zelmo_client/client.h"
#include "qpx/zelmo_client/common.h"

namespace {

constexpr uint32 kAsyncTimeout = 321;
const char* const kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl";

struct Result {
    int fCalls = 0;
    int fErrors = 0;
    QPX_Status fCode = 0;
    CLU_Table fTable;
    CLU_List fList;
    CLU_List fColumns;
    uint32 fAffected = 0;
};

void OnSuccess(void* ud) {
    static_cast<Result*>(ud)->fCalls++;
}
void OnTable(const CLU_Table& t, void* ud) {
    Result* r = static_cast<Result*>(ud);
    r->fCalls++;
    r->fTable = t;
}
void OnList(const CLU_List& l, void* ud) {
    Result* r = static_cast<Result*>(ud);
    r->fCalls++;
    r->fList = l;
}
void OnRows(uint32 affected, const CLU_List& columns, const CLU_List& rows, void* ud) {
    Result* r = static_cast<Result*>(ud);
    r->fCalls++;
    r->fAffected = affected;
    r->fColumns = columns;
    r->fList = rows;
}
void OnError(QPX_Status code, const std::string&, void* ud) {
    Result* r = static_cast<Result*>(ud);
    r->fErrors++;
    r->fCode = code;
}

CLU_List Names() {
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

Expected E() {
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

std::string Describe(const CLU_Table& t) {
    std::string s;
    for (auto it = t.begin(); it != t.end(); ++it)
        s += it.key() + ":" + char(it->GetType()) + " ";
    return s;
}

// The flattened form carries the keys in byte order, so the expected table goes
// through it too.
void ExpectSame(const CLU_Table& got, const CLU_Table& expected, const char* what) {
    CL_Blob bytes;
    expected.Flatten(bytes);
    bytes.Seek(0, CL_SEEK_SET);
    CLU_Table want;
    want.Unflatten(bytes);
    ASSERT_EQ(Describe(got), Describe(want)) << what;
    for (auto it = want.begin(); it != want.end(); ++it)
        EXPECT_TRUE(*got.Get(it.key()) == *it) << what << " " << it.key();
}

std::vector<OpCase> Cases() {
    static bool f = false;
    std::vector<OpCase> c;
    auto add = [&](const char* name, uint32 cmd, std::function<void(QPX_Client&)> sync,
                   std::function<void(QPX_Client&)> async, const Expected& e) {
        c.push_back(OpCase{name, cmd, sync, async, e.fTable, false, CLU_Table()});
    };
    uint32 t = kAsyncTimeout;
    add("ListDrivers", 4, [](QPX_Client& q) { CLU_List l; q.ListDrivers(true, &l); },
        [t](QPX_Client& q) { q.ListDrivers(true, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("CONFIGURED", true));
    add("ListDatabases", 5, [](QPX_Client& q) { CLU_Table x; q.ListDatabases("drv", false, &x); },
        [t](QPX_Client& q) {
            q.ListDatabases("drv", false, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("DRIVER", std::string("drv")).Add("QUICK", false));
    add("CreateDatabase", 6,
        [](QPX_Client& q) { q.CreateDatabase("pw", "drv", "db", "desc", nullptr); },
        [t](QPX_Client& q) {
            q.CreateDatabase("pw", "drv", "db", "desc", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("DESC", std::string("desc")));
    add("OpenDatabase", 7, [](QPX_Client& q) { CLU_Table x; q.OpenDatabase("drv", "db", &x); },
        [t](QPX_Client& q) { q.OpenDatabase("drv", "db", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("DRIVER", std::string("drv")).Add("NAME", std::string("db")));
    add("CloseDatabase", 8, [](QPX_Client& q) { q.CloseDatabase(true); },
        [t](QPX_Client& q) { q.CloseDatabase(true, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("BACKUP", true));
    add("UpgradeDatabase", 9,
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
    add("DeleteDatabase without cloud flag", 10,
        [](QPX_Client& q) { q.DeleteDatabase("pw", "drv", "db", nullptr); },
        [t](QPX_Client& q) {
            q.DeleteDatabase("pw", "drv", "db", nullptr, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db")));
    add("DeleteDatabase with cloud flag", 10,
        [](QPX_Client& q) { q.DeleteDatabase("pw", "drv", "db", &f); },
        [t](QPX_Client& q) {
            q.DeleteDatabase("pw", "drv", "db", &f, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("DELETE_CLOUD_DATA", false));
    auto query = [&](bool native) {
        add(native ? "QueryDatabase native" : "QueryDatabase", native ? 12 : 11,
            [native](QPX_Client& q) {
                uint32 n;
                CLU_List a, b;
                q.QueryDatabase("select 1", &n, &a, &b, native, true, false, nullptr);
            },
            [t, native](QPX_Client& q) {
                q.QueryDatabase("select 1", nullptr, nullptr, nullptr, native, true, false,
                                nullptr, t);
            },
            E().Add("QUERY", std::string("select 1"))
                .Add("FULL_COLUMNS_LIST", true)
                .Add("COLLAPSE_BLOBS", false));
    };
    query(false);
    query(true);
    add("BackupDatabase", 14,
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
    add("BackupDatabase without driver", 14,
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
    add("RestoreDatabase", 15,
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
    add("ListBackups", 16, [](QPX_Client& q) { CLU_List l; q.ListBackups(0xFFFFFFFFu, &l); },
        [t](QPX_Client& q) { q.ListBackups(0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("POSITION", 4294967295LL));
    add("DeleteBackup by name", 17, [](QPX_Client& q) { q.DeleteBackup(1, "pw", "bk"); },
        [t](QPX_Client& q) { q.DeleteBackup(1, "pw", "bk", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("PASSWORD", std::string("pw"))
            .Add("BACKUP_NAME", std::string("bk"))
            .Add("POSITION", 1LL));
    add("DeleteBackup by names", 17, [](QPX_Client& q) { q.DeleteBackup(1, "pw", Names()); },
        [t](QPX_Client& q) {
            q.DeleteBackup(1, "pw", Names(), nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw")).Add("BACKUP_NAME", Names()).Add("POSITION", 1LL));
    add("OptimizeDatabase", 18, [](QPX_Client& q) { q.OptimizeDatabase("pw", "drv", "db"); },
        [t](QPX_Client& q) {
            q.OptimizeDatabase("pw", "drv", "db", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db")));
    add("RepairDatabase", 65, [](QPX_Client& q) { q.RepairDatabase("pw", "drv", "db", "out"); },
        [t](QPX_Client& q) {
            q.RepairDatabase("pw", "drv", "db", "out", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("OUTPUT", std::string("out")));
    add("IndexDatabase", 19, [](QPX_Client& q) { q.IndexDatabase("pw", "drv", "db", true, false); },
        [t](QPX_Client& q) {
            q.IndexDatabase("pw", "drv", "db", true, false, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("PASSWORD", std::string("pw"))
            .Add("DRIVER", std::string("drv"))
            .Add("NAME", std::string("db"))
            .Add("RESET", true)
            .Add("RUN", false));
    add("GetClientList", 25, [](QPX_Client& q) { CLU_List l; q.GetClientList(false, true, &l); },
        [t](QPX_Client& q) {
            q.GetClientList(false, true, nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("FULL", false).Add("ANY", true));
    add("GetClientInfo by number", 26, [](QPX_Client& q) { CLU_Table x; q.GetClientInfo(7u, &x); },
        [t](QPX_Client& q) { q.GetClientInfo(7u, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("CLIENT_ID", 7LL));
    add("GetClientInfo by text", 26,
        [](QPX_Client& q) { CLU_Table x; q.GetClientInfo(std::string("s-1"), &x); },
        [t](QPX_Client& q) {
            q.GetClientInfo(std::string("s-1"), nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("CLIENT_ID", std::string("s-1")));
    add("KillClient by number", 27, [](QPX_Client& q) { q.KillClient(7u, "pw"); },
        [t](QPX_Client& q) { q.KillClient(7u, "pw", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("CLIENT_ID", 7LL).Add("PASSWORD", std::string("pw")));
    add("KillClient by text", 27, [](QPX_Client& q) { q.KillClient(std::string("s-1"), "pw"); },
        [t](QPX_Client& q) {
            q.KillClient(std::string("s-1"), "pw", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("CLIENT_ID", std::string("s-1")).Add("PASSWORD", std::string("pw")));
    add("Authenticate hashes a plain password", 32,
        [](QPX_Client& q) { CLU_Table x; q.Authenticate("user", "pw", &x); },
        [t](QPX_Client& q) { q.Authenticate("user", "pw", nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("USERNAME", std::string("user")).Add("PASSWORD", QPX::GetPassword("pw")));
    add("Authenticate keeps a domain account's password", 32,
        [](QPX_Client& q) { CLU_Table x; q.Authenticate("dom\\user", "pw", &x); },
        [t](QPX_Client& q) {
            q.Authenticate("dom\\user", "pw", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("USERNAME", std::string("dom\\user")).Add("PASSWORD", std::string("pw")));
    add("Authenticate keeps a token", 32,
        [](QPX_Client& q) { CLU_Table x; q.Authenticate("user", kToken, &x); },
        [t](QPX_Client& q) { q.Authenticate("user", kToken, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("USERNAME", std::string("user")).Add("PASSWORD", std::string(kToken)));
    add("Authenticate with a new password", 32,
        [](QPX_Client& q) { CLU_Table x; q.Authenticate("user", "old", "new", &x); },
        [t](QPX_Client& q) {
            q.Authenticate("user", "old", "new", nullptr, nullptr, nullptr, nullptr, t);
        },
        E().Add("USERNAME", std::string("user"))
            .Add("PASSWORD", QPX::GetPassword("old"))
            .Add("NEW_PASSWORD", QPX::GetPassword("new")));
    for (int32 limit : {0, -3}) {
        add("FullTextSearch without limit", 21,
            [limit](QPX_Client& q) { CLU_List l; q.FullTextSearch("words", &l, limit); },
            [t, limit](QPX_Client& q) {
                q.FullTextSearch("words", limit, nullptr, nullptr, nullptr, nullptr, t);
            },
            E().Add("QUERY", std::string("words")));
    }
    add("FullTextSearch with limit", 21,
        [](QPX_Client& q) { CLU_List l; q.FullTextSearch("words", &l, 10); },
        [t](QPX_Client& q) { q.FullTextSearch("words", 10, nullptr, nullptr, nullptr, nullptr, t); },
        E().Add("QUERY", std::string("words")).Add("LIMIT", 10LL));
    return c;
}

class OperationsTest : public ::testing::Test {
protected:
    OperationsTest() : fRPC(new MockRPC), fClient(new QPX_Client(fRPC)) {}
    ~OperationsTest() override { delete fClient; }

    void Reply(const CLU_Table& table) { fRPC->Push(MockRPC::TableReply(table)); }
    void Open() {
        CLU_Table info;
        info.Set("uuid", std::string("U-1"));
        CLU_Table reply;
        reply.Set("INFO", info);
        Reply(reply);
        CLU_Table got;
        ASSERT_EQ(fClient->OpenDatabase("drv", "db", &got), CL_OK);
        Reply(CLU_Table());
        ASSERT_EQ(fClient->Authenticate("dom\\u", "pw", &got), CL_OK);
    }

    MockRPC* fRPC;
    QPX_Client* fClient;
};

TEST_F(OperationsTest, EveryOperationSendsItsExactRequestInBothForms) {
    for (const OpCase& c : Cases()) {
        c.fSync(*fClient);
        MockRPC::Request sent = fRPC->Last();
        EXPECT_EQ(sent.fCommand, c.fCommand) << c.fName;
        EXPECT_FALSE(sent.fAsync);
        EXPECT_EQ(fRPC->LastTimeout(), 10000u) << c.fName;
        ExpectSame(sent.fTable, c.fRequest, c.fName);

        c.fAsync(*fClient);
        fRPC->Drain();
        sent = fRPC->Last();
        EXPECT_EQ(sent.fCommand, c.fCommand) << c.fName;
        EXPECT_TRUE(sent.fAsync);
        EXPECT_FALSE(sent.fHadIdle) << c.fName;
        EXPECT_EQ(fRPC->LastTimeout(), kAsyncTimeout) << c.fName;
        ExpectSame(sent.fTable, c.fAsyncDiffers ? c.fAsyncRequest : c.fRequest, c.fName);
    }
}

TEST_F(OperationsTest, DataDictionarySendsAnEmptyPayload) {
    CLU_Table dict;
    fClient->GetDataDictionary(&dict);
    EXPECT_EQ(fRPC->Last().fCommand, static_cast<uint32>(QPX_CMD_GET_DATA_DICTIONARY));
    EXPECT_EQ(fRPC->Last().fPayload.GetSize(), 0u);
    fClient->GetDataDictionary(nullptr, nullptr, nullptr, nullptr, 0);
    fRPC->Drain();
    EXPECT_TRUE(fRPC->Last().fAsync);
    EXPECT_EQ(fRPC->Last().fPayload.GetSize(), 0u);
}

// ---- Reply decoding -----------------------------------------------------------------

TEST_F(OperationsTest, TableResultsInBothForms) {
    struct Case {
        const char* fKey;
        std::function<QPX_Status(CLU_Table*)> fSync;
        std::function<void(Result*)> fAsync;
    };
    QPX_Client& q = *fClient;
    std::vector<Case> cases = {
        {"DATABASES", [&](CLU_Table* o) { return q.ListDatabases("d", true, o); },
         [&](Result* r) { q.ListDatabases("d", true, OnTable, OnError, nullptr, r, 0); }},
        {"CLIENT_INFO", [&](CLU_Table* o) { return q.GetClientInfo(3u, o); },
         [&](Result* r) { q.GetClientInfo(3u, OnTable, OnError, nullptr, r, 0); }},
        {"DICTIONARY", [&](CLU_Table* o) { return q.GetDataDictionary(o); },
         [&](Result* r) { q.GetDataDictionary(OnTable, OnError, nullptr, r, 0); }},
        {"USERINFO", [&](CLU_Table* o) { return q.Authenticate("a\\b", "c", o); },
         [&](Result* r) { q.Authenticate("a\\b", "c", OnTable, OnError, nullptr, r, 0); }},
        {"INFO", [&](CLU_Table* o) { return q.OpenDatabase("d", "n", o); },
         [&](Result* r) { q.CreateDatabase("p", "d", "n", "x", OnTable, OnError, nullptr, r, 0); }},
    };
    for (const Case& c : cases) {
        CLU_Table inner;
        inner.Set("k", std::string("v"));
        CLU_Table reply;
        reply.Set(c.fKey, inner);
        Reply(reply);
        CLU_Table out;
        EXPECT_EQ(c.fSync(&out), CL_OK) << c.fKey;
        EXPECT_EQ(out.GetString("k"), "v") << c.fKey;
        Reply(reply);
        Result r;
        c.fAsync(&r);
        fRPC->Drain();
        EXPECT_EQ(r.fCalls, 1) << c.fKey;
        EXPECT_EQ(r.fTable.GetString("k"), "v") << c.fKey;

        // A success reply without the key gives an empty table in both forms.
        Reply(CLU_Table());
        out.Set("stale", 1);
        EXPECT_EQ(c.fSync(&out), CL_OK);
        EXPECT_TRUE(out.Empty()) << c.fKey;
        Reply(CLU_Table());
        Result empty;
        empty.fTable.Set("stale", 1);
        c.fAsync(&empty);
        fRPC->Drain();
        EXPECT_EQ(empty.fCalls, 1);
        EXPECT_TRUE(empty.fTable.Empty()) << c.fKey;
    }
}

TEST_F(OperationsTest, ListResultsInBothForms) {
    struct Case {
        const char* fKey;
        std::function<QPX_Status(CLU_List*)> fSync;
        std::function<void(Result*)> fAsync;
    };
    QPX_Client& q = *fClient;
    std::vector<Case> cases = {
        {"DRIVERS", [&](CLU_List* o) { return q.ListDrivers(false, o); },
         [&](Result* r) { q.ListDrivers(false, OnList, OnError, nullptr, r, 0); }},
        {"BACKUPS", [&](CLU_List* o) { return q.ListBackups(0, o); },
         [&](Result* r) { q.ListBackups(0, OnList, OnError, nullptr, r, 0); }},
        {"CLIENT_LIST", [&](CLU_List* o) { return q.GetClientList(true, true, o); },
         [&](Result* r) { q.GetClientList(true, true, OnList, OnError, nullptr, r, 0); }},
        {"HITS", [&](CLU_List* o) { return q.FullTextSearch("x", o, 0); },
         [&](Result* r) { q.FullTextSearch("x", 0, OnList, OnError, nullptr, r, 0); }},
    };
    for (const Case& c : cases) {
        CLU_Table reply;
        reply.Set(c.fKey, Names());
        Reply(reply);
        CLU_List out;
        EXPECT_EQ(c.fSync(&out), CL_OK);
        EXPECT_TRUE(out == Names()) << c.fKey;
        Reply(reply);
        Result r;
        c.fAsync(&r);
        fRPC->Drain();
        EXPECT_EQ(r.fCalls, 1);
        EXPECT_TRUE(r.fList == Names()) << c.fKey;
        Reply(CLU_Table());
        r = Result();
        r.fList.Append(1);
        c.fAsync(&r);
        fRPC->Drain();
        EXPECT_EQ(r.fList.Count(), 0u) << c.fKey;
    }
}

TEST_F(OperationsTest, ListDriversConvertsATextEntryToAList) {
    CLU_Table reply;
    reply.Set("DRIVERS", std::string("sqlite"));
    Reply(reply);
    CLU_List drivers;
    ASSERT_EQ(fClient->ListDrivers(true, &drivers), CL_OK);
    CLU_Entry expected;
    expected.Set(std::string("sqlite"));
    expected.Convert(CLU_LIST, true);
    EXPECT_TRUE(drivers == expected.fList);
}

TEST_F(OperationsTest, ServerRefusalWritesNoOutAndKeepsTheConnection) {
    CLU_Table reply;
    reply.Set("ERRNO", 4003);
    reply.Set("DATABASES", CLU_Table().Set("x", 1));
    Reply(reply);
    CLU_Table out;
    out.Set("mine", 1);
    EXPECT_EQ(fClient->ListDatabases("d", false, &out), 4003);
    EXPECT_TRUE(out.Exists("mine"));
    EXPECT_EQ(fRPC->Disconnects(), 0);
    Reply(reply);
    Result r;
    fClient->ListDatabases("d", false, OnTable, OnError, nullptr, &r, 0);
    fRPC->Drain();
    EXPECT_EQ(r.fCalls, 0);
    EXPECT_EQ(r.fErrors, 1);
    EXPECT_EQ(r.fCode, 4003);
}

TEST_F(OperationsTest, CreateDatabaseWritesTheUUIDWhateverTheStatus) {
    CLU_Table reply;
    reply.Set("uuid", std::string("00112233445566778899AABBCCDDEEFF"));
    Reply(reply);
    CLU_UUID uuid;
    EXPECT_EQ(fClient->CreateDatabase("p", "d", "n", "x", &uuid), CL_OK);
    EXPECT_EQ(uuid.Get(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    CLU_Table refusal;
    refusal.Set("ERRNO", 2054);
    Reply(refusal);
    EXPECT_EQ(fClient->CreateDatabase("p", "d", "n", "x", &uuid), 2054);
    EXPECT_TRUE(uuid.IsNull());
}

CLU_Table UpgradeReply(std::initializer_list<int> rowSizes) {
    CLU_List rows;
    int n = 0;
    for (int size : rowSizes) {
        CLU_List row;
        for (int i = 0; i < size; ++i)
            row.Append(std::string(1, char('a' + n)) + std::to_string(i));
        rows.Append(row);
        n++;
    }
    CLU_Table reply;
    reply.Set("LOG", rows);
    reply.Set("OLD_VERSION", 3);
    reply.Set("NEW_VERSION", 5);
    return reply;
}

TEST_F(OperationsTest, UpgradeLogTakesTheFourthElementOfEachRow) {
    Reply(UpgradeReply({4, 3, 5}));
    CLU_List log;
    uint32 oldVersion = 0, newVersion = 0;
    ASSERT_EQ(fClient->UpgradeDatabase("p", "d", "n", &log, &oldVersion, &newVersion), CL_OK);
    ASSERT_EQ(log.Count(), 3u);
    EXPECT_EQ(log.GetString(0), "a3");
    EXPECT_EQ(log.GetString(1), "");
    EXPECT_EQ(log.GetString(2), "c3");
    EXPECT_EQ(oldVersion, 3u);
    EXPECT_EQ(newVersion, 5u);

    Reply(UpgradeReply({}));
    ASSERT_EQ(fClient->UpgradeDatabase("p", "d", "n", &log, &oldVersion, &newVersion), CL_OK);
    EXPECT_EQ(log.Count(), 0u);

    Reply(UpgradeReply({4, 4}));
    Result r;
    fClient->UpgradeDatabase("p", "d", "n", OnTable, OnError, nullptr, &r, 0);
    fRPC->Drain();
    ASSERT_EQ(r.fCalls, 1);
    std::vector<std::string> keys;
    for (auto it = r.fTable.begin(); it != r.fTable.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "old_version", "new_version"}));
    CLU_List* asyncLog = r.fTable.GetList("log");
    ASSERT_NE(asyncLog, nullptr);
    EXPECT_EQ(asyncLog->GetString(0), "a3");
    EXPECT_EQ(asyncLog->GetString(1), "b3");
    EXPECT_EQ(r.fTable.GetType("old_version"), CLU_INTEGER);
    EXPECT_EQ(r.fTable.GetInteger("new_version"), 5);
}

TEST_F(OperationsTest, QueryResultsAndErrors) {
    CLU_Table reply;
    reply.Set("AFFECTED_ROWS", -2);
    reply.Set("COLUMNS_LIST", Names());
    CLU_List rows;
    rows.Append(Names());
    reply.Set("RESULT_SET", rows);
    Reply(reply);
    uint32 affected = 0;
    CLU_List columns, set;
    ASSERT_EQ(fClient->QueryDatabase("q", &affected, &columns, &set, false, false, false, nullptr),
              CL_OK);
    EXPECT_EQ(affected, 0xFFFFFFFEu);
    EXPECT_TRUE(columns == Names());
    EXPECT_EQ(set.Count(), 1u);

    Reply(reply);
    Result r;
    fClient->QueryDatabase("q", OnRows, OnError, nullptr, true, false, false, &r, 0);
    fRPC->Drain();
    EXPECT_EQ(r.fCalls, 1);
    EXPECT_EQ(r.fAffected, 0xFFFFFFFEu);
    EXPECT_TRUE(r.fColumns == Names());
    EXPECT_EQ(r.fList.Count(), 1u);

    CLU_Table failure;
    failure.Set("ERRNO", 2209);
    failure.Set("ERROR", std::string("sintassi"));
    Reply(failure);
    std::string error;
    affected = 9;
    EXPECT_EQ(fClient->QueryDatabase("q", &affected, &columns, &set, false, false, false, &error),
              2209);
    EXPECT_EQ(error, "sintassi");
    EXPECT_EQ(affected, 9u);
}

// ---- Database and user state ---------------------------------------------------------

TEST_F(OperationsTest, OpenAndAuthenticateRecordTheStateInBothForms) {
    Open();
    CLU_Table db = fClient->GetDatabase();
    EXPECT_EQ(db.GetString("driver"), "drv");
    EXPECT_EQ(db.GetString("name"), "db");
    EXPECT_EQ(db.GetString("uuid"), "U-1");
    EXPECT_EQ(fClient->GetUser().GetString("name"), "dom\\u");
    EXPECT_EQ(fClient->GetUser().GetString("password"), "pw");

    // Asynchronous, without success callbacks: the state still changes.
    CLU_Table info;
    info.Set("uuid", std::string("U-2"));
    CLU_Table reply;
    reply.Set("INFO", info);
    Reply(reply);
    fClient->OpenDatabase("drv2", "db2", nullptr, nullptr, nullptr, nullptr, 0);
    Reply(CLU_Table());
    fClient->Authenticate("user", "old", "new", nullptr, nullptr, nullptr, nullptr, 0);
    fRPC->Drain();
    db = fClient->GetDatabase();
    EXPECT_EQ(db.GetString("driver"), "drv2");
    EXPECT_EQ(db.GetString("name"), "db2");
    EXPECT_EQ(db.GetString("uuid"), "U-2");
    EXPECT_EQ(fClient->GetUser().GetString("name"), "user");
    EXPECT_EQ(fClient->GetUser().GetString("password"), "old");
}

TEST_F(OperationsTest, SynchronousCloseClearsTheStateEvenWhenRefused) {
    Open();
    CLU_Table refusal;
    refusal.Set("ERRNO", 4003);
    Reply(refusal);
    EXPECT_EQ(fClient->CloseDatabase(false), 4003);
    EXPECT_TRUE(fClient->GetDatabase().Empty());
    EXPECT_TRUE(fClient->GetUser().Empty());
}

TEST_F(OperationsTest, AsynchronousCloseKeepsTheStateWhenRefused) {
    Open();
    CLU_Table refusal;
    refusal.Set("ERRNO", 4003);
    Reply(refusal);
    Result r;
    fClient->CloseDatabase(false, OnSuccess, OnError, nullptr, &r, 0);
    fRPC->Drain();
    EXPECT_EQ(r.fErrors, 1);
    EXPECT_FALSE(fClient->GetDatabase().Empty());
    Reply(CLU_Table());
    fClient->CloseDatabase(false, OnSuccess, OnError, nullptr, &r, 0);
    fRPC->Drain();
    EXPECT_EQ(r.fCalls, 1);
    EXPECT_TRUE(fClient->GetDatabase().Empty());
    EXPECT_TRUE(fClient->GetUser().Empty());
}

TEST_F(OperationsTest, FailedOperationsLeaveTheStateAlone) {
    Open();
    CLU_Table refusal;
    refusal.Set("ERRNO", 4008);
    Reply(refusal);
    CLU_Table out;
    EXPECT_EQ(fClient->Authenticate("x\\y", "z", &out), 4008);
    Reply(refusal);
    EXPECT_EQ(fClient->OpenDatabase("a", "b", &out), 4008);
    EXPECT_EQ(fClient->GetUser().GetString("name"), "dom\\u");
    EXPECT_EQ(fClient->GetDatabase().GetString("name"), "db");
}

TEST_F(OperationsTest, SuccessOnlyOperationsCallTheirCallbackOnce) {
    QPX_Client& q = *fClient;
    std::vector<std::function<void(Result*)>> ops = {
        [&](Result* r) { q.DeleteDatabase("p", "d", "n", nullptr, OnSuccess, OnError, nullptr, r, 0); },
        [&](Result* r) {
            q.BackupDatabase("p", "d", "n", "b", false, false, 0, false, OnSuccess, OnError,
                             nullptr, r, 0);
        },
        [&](Result* r) {
            q.RestoreDatabase("p", "d", "n", "b", false, false, 0, false, OnSuccess, OnError,
                              nullptr, r, 0);
        },
        [&](Result* r) { q.DeleteBackup(0, "p", "b", OnSuccess, OnError, nullptr, r, 0); },
        [&](Result* r) { q.OptimizeDatabase("p", "d", "n", OnSuccess, OnError, nullptr, r, 0); },
        [&](Result* r) { q.RepairDatabase("p", "d", "n", "o", OnSuccess, OnError, nullptr, r, 0); },
        [&](Result* r) {
            q.IndexDatabase("p", "d", "n", true, true, OnSuccess, OnError, nullptr, r, 0);
        },
        [&](Result* r) { q.KillClient(1u, "p", OnSuccess, OnError, nullptr, r, 0); },
    };
    for (auto& op : ops) {
        Result r;
        op(&r);
        fRPC->Drain();
        EXPECT_EQ(r.fCalls, 1);
        EXPECT_EQ(r.fErrors, 0);
    }
}

}  // namespace
