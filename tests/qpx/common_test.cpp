// Password hashing, token recognition, machine identity and status texts.
#include "qpx/zelmo_client/common.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "lumo/status.h"
#include "lumo/translator.h"
#include "qpx/common/jwt.h"
#include "qpx/common/machine_id.h"
#include "qpx/common/message_texts.h"
#include "qpx/zelmo_client/errors.h"

namespace {

// Passwords under three bytes fill less than one cipher block, so their hashes depend
// only on the keyless tail rule, not on the cipher's starting tables.
TEST(PasswordTest, ShortPasswordsHashToKnownValues) {
    EXPECT_EQ(QPX::GetPassword(""), "9359B1CC2FB31E9CE13F627347563BF7");
    EXPECT_EQ(QPX::GetPassword("a"), "A32B200CE5FC6383A455F80F930E91C4");
    EXPECT_EQ(QPX::GetPassword("ab"), "9475056DC5DB49E98D3C167B4358887E");
}

TEST(PasswordTest, EveryByteCountsAndTheFormIsUpperHex) {
    std::string a("pass\0word", 9), b("pass\0wore", 9);
    EXPECT_NE(QPX::GetPassword(a), QPX::GetPassword(b));
    EXPECT_NE(QPX::GetPassword(a), QPX::GetPassword("pass"));
    for (const std::string& p : {std::string("abc"), std::string(100, 'x'), a}) {
        std::string h = QPX::GetPassword(p);
        ASSERT_EQ(h.size(), 32u);
        for (char c : h)
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << h;
        EXPECT_EQ(h, QPX::GetPassword(p));
    }
}

struct TokenCase {
    const char* fText;
    bool fToken;
};

class TokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTest, Recognition) {
    EXPECT_EQ(QPX_IsJWT(GetParam().fText), GetParam().fToken) << GetParam().fText;
}

// {"alg":"HS256","typ":"JWT"} . {"sub":"1234"} . some signature
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenTest,
    ::testing::Values(
        TokenCase{"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl", true},
        TokenCase{"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0In0.", true},
        // Padded parts are accepted.
        TokenCase{"eyJhIjoxfQ==.eyJiIjoyfQ==.", true},
        // Only two parts.
        TokenCase{"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0In0", false},
        // Payload is a JSON array, not an object.
        TokenCase{"eyJhIjoxfQ.WzEsMl0.c2ln", false},
        // Header is not JSON.
        TokenCase{"bm90anNvbg.eyJiIjoyfQ.c2ln", false},
        // Characters outside base64url.
        TokenCase{"eyJhIjoxfQ.eyJi+joyfQ.c2ln", false},
        TokenCase{"eyJhIjoxfQ.eyJiIjoyfQ.c2l*", false}, TokenCase{"plain password", false},
        TokenCase{"", false}, TokenCase{"..", false}));

TEST(Base64URLTest, DecodesWithAndWithoutPadding) {
    std::string out;
    ASSERT_TRUE(QPX_DecodeBase64URL("_-8", &out));
    EXPECT_EQ(out, "\xff\xef");
    ASSERT_TRUE(QPX_DecodeBase64URL("YWI=", &out));
    EXPECT_EQ(out, "ab");
    EXPECT_FALSE(QPX_DecodeBase64URL("A", &out));
    EXPECT_FALSE(QPX_DecodeBase64URL("ab/c", &out));
}

// ---- Machine identity ---------------------------------------------------------------

TEST(MachineIdentityTest, DerivationRules) {
    const uint8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(QPX_ComputerUUIDFrom(nullptr, nullptr, mac).Get(),
              "02000000-0001-0200-0000-000102000000");
    EXPECT_EQ(QPX_ComputerUUIDFrom(nullptr, "00112233445566778899aabbccddeeff", mac).Get(),
              "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_TRUE(QPX_ComputerUUIDFrom(nullptr, nullptr, nullptr).IsNull());
    // The override wins over everything, even when it holds no UUID.
    EXPECT_TRUE(QPX_ComputerUUIDFrom("", "00112233445566778899aabbccddeeff", mac).IsNull());
    EXPECT_TRUE(QPX_ComputerUUIDFrom("not a uuid", nullptr, mac).IsNull());
    EXPECT_EQ(QPX_ComputerUUIDFrom("ffeeddcc-bbaa-9988-7766-554433221100", nullptr, mac).Get(),
              "FFEEDDCC-BBAA-9988-7766-554433221100");
}

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("ZELMO_MACHINE_UUID");
        fHad = old != nullptr;
        if (old) fOld = old;
    }
    void TearDown() override {
        if (fHad)
            setenv("ZELMO_MACHINE_UUID", fOld.c_str(), 1);
        else
            unsetenv("ZELMO_MACHINE_UUID");
    }
    bool fHad = false;
    std::string fOld;
};

TEST_F(EnvironmentTest, VariableOverridesTheMachine) {
    setenv("ZELMO_MACHINE_UUID", "00112233445566778899AABBCCDDEEFF", 1);
    EXPECT_EQ(QPX::GetComputerUUID().Get(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    setenv("ZELMO_MACHINE_UUID", "0011-2233-4455-6677-8899-aabb-ccdd-eeff", 1);
    EXPECT_EQ(QPX::GetComputerUUID().Get(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    setenv("ZELMO_MACHINE_UUID", "xyz", 1);
    EXPECT_TRUE(QPX::GetComputerUUID().IsNull());
    setenv("ZELMO_MACHINE_UUID", "", 1);
    EXPECT_TRUE(QPX::GetComputerUUID().IsNull());
}

TEST_F(EnvironmentTest, WithoutTheVariableTheIdentityIsStable) {
    unsetenv("ZELMO_MACHINE_UUID");
    EXPECT_EQ(QPX::GetComputerUUID(), QPX::GetComputerUUID());
}

// ---- Status texts -------------------------------------------------------------------

TEST(ErrorTextTest, SmallCodesHaveTheirOwnTexts) {
    EXPECT_STREQ(QPX::GetError(0), "Nessun errore");
    EXPECT_STREQ(QPX::GetError(1), "Errore interno");
    EXPECT_STREQ(QPX::GetError(2), "Errore generico");
    EXPECT_STREQ(QPX::GetError(-1), "Errore generico");
}

TEST(ErrorTextTest, BaseLibraryCodesComeFromItsTable) {
    for (int code : {CL_TIMEOUT, CL_CANNOT_CONNECT, CL_NOT_CONNECTED, CL_IPC_BAD_REPLY,
                     CL_IPC_EXECUTE_ABORTED, CL_REGEX_NO_MATCH})
        EXPECT_STREQ(QPX::GetError(code), CL_GetError(code)) << code;
    EXPECT_STREQ(QPX::GetError(CL_TIMEOUT), "Tempo scaduto");
    EXPECT_STREQ(QPX::GetError(CL_IPC_BAD_REPLY), "Risposta dal server non valida");
}

TEST(ErrorTextTest, CodesWithoutTextAreUnknown) {
    for (int code : {1998, 2008, 9501, 100000, -5, 600})
        EXPECT_STREQ(QPX::GetError(code), "Errore sconosciuto") << code;
}

TEST(ErrorTextTest, ServerCodesUseTheMessageTable) {
    EXPECT_STREQ(QPX::GetError(2014), "Funzionalità non ancora implementata");
    EXPECT_STREQ(QPX::GetError(2044), "Sessione '%s' scaduta");
    EXPECT_STREQ(QPX::GetError(4000), "Comando sconosciuto");
    EXPECT_STREQ(QPX::GetError(2228), QPX::GetError(2209));
    EXPECT_STREQ(QPX::GetError(6100), "%s");
}

// Every server code answers with its table text, and exactly 939 of them have one;
// the codes around the table go to the base library.
TEST(ErrorTextTest, EveryServerCodeClass) {
    int withText = 0;
    for (int code = 1999; code <= 9500; ++code) {
        const char* text = QPX_MessageText(code);
        if (text) {
            withText++;
            EXPECT_STREQ(QPX::GetError(code), text) << code;
        } else {
            EXPECT_STREQ(QPX::GetError(code), "Errore sconosciuto") << code;
        }
    }
    EXPECT_EQ(withText, 939);
    EXPECT_STREQ(QPX::GetError(1999), "Errore fatale del server: %s");
    EXPECT_STREQ(QPX::GetError(9500), QPX_MessageText(9500));
}

}  // namespace
