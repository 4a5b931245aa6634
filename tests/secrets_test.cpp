// SPDX-License-Identifier: MIT
// Password comparison: plain text in constant time, crypt(3) hashes through libcrypt,
// and both forms in force in the running binary.
#include "support/fixtures.h"
#include "util/secrets.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A stored secret as the config keeps it: a zero-filled field of 256 bytes.
struct Field {
    char text[SECRET_FIELD_SIZE] = {};
    // Copies at most 255 bytes, so the last byte of the zeroed array stays zero and the text is
    // terminated even when the value was longer and had to be cut.
    explicit Field(const std::string& value) { strncpy(text, value.c_str(), sizeof text - 1); }
};

} // namespace

// Each given text is compared with a stored field, and a match needs the same bytes and the same
// length, so a prefix on either side fails.
TEST(SameSecret, OnlyTheSameTextMatches) {
    const std::string full(255, 'f');
    struct Case {
        const char* name;
        std::string given;
        std::string stored;
        bool matches;
    };
    // The cases around 255 characters guard the edge of the field. With 256 characters given and
    // 255 stored, all the stored characters agree; a comparison that stopped at the field's length
    // without looking for the end of the given text would wrongly accept it.
    const Case cases[] = {
        {"equal", "s3cret", "s3cret", true},
        {"both empty", "", "", true},
        {"first byte differs", "x3cret", "s3cret", false},
        {"last byte differs", "s3creT", "s3cret", false},
        {"given is a prefix", "s3cre", "s3cret", false},
        {"stored is a prefix", "s3crets", "s3cret", false},
        {"given empty", "", "s3cret", false},
        {"255 characters equal", full, full, true},
        {"longer than the field, the field's length equal", full + "x", full, false},
        {"far longer", full + std::string(700, 'f'), full, false},
        {"bytes above 127", "\xe9t\xe9", "\xe9t\xe9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Field stored(c.stored);
        EXPECT_EQ(same_secret(c.given.c_str(), stored.text), c.matches);
    }
}

TEST(SameSecret, NeverReadsPastTheEndOfTheGivenText) {
    // Exactly as long as its text: a read past it is an overflow the sanitizer reports.
    for (size_t length : {size_t(0), size_t(1), size_t(10), size_t(255)}) {
        // The block holds the text and its terminator and nothing more, so even one byte read
        // beyond the terminator leaves the allocation. For length 0 it is the terminator alone.
        char* given = static_cast<char*>(malloc(length + 1));
        memset(given, 'g', length);
        given[length] = '\0';
        Field stored(std::string(length, 'g'));
        EXPECT_TRUE(same_secret(given, stored.text)) << length;
        free(given);
    }
}

TEST(PasswordMatches, PlainTextAndBothHashKinds) {
    const std::string yescrypt = crypt_hash("right-one", "$y$", 2);
    const std::string sha512 = crypt_hash("right-one", "$6$", 0);
    // Checked first because the table depends on it: if libcrypt did not produce the expected
    // kind, the value would be compared as plain text and the cases would test something else.
    ASSERT_EQ(yescrypt.rfind("$y$", 0), 0u) << yescrypt;
    ASSERT_EQ(sha512.rfind("$6$", 0), 0u) << sha512;
    // A plain password is compared as text, also one that looks like another hash kind.
    const std::string md5 = crypt_hash("right-one", "$1$", 0);
    struct Case {
        const char* name;
        std::string stored;
        std::string given;
        bool matches;
    };
    // A hash given as the password must fail for the two supported kinds, or the stored text
    // itself would work as a login. The $1$ value shows the opposite rule: it is not treated as a
    // hash, so only its own text matches. A broken $y$ value does not fall back to plain text, not
    // even against itself.
    const Case cases[] = {
        {"plain, right", "right-one", "right-one", true},
        {"plain, wrong", "right-one", "wrong-one", false},
        {"yescrypt, right", yescrypt, "right-one", true},
        {"yescrypt, wrong", yescrypt, "wrong-one", false},
        {"yescrypt, a prefix", yescrypt, "right-on", false},
        {"yescrypt, empty", yescrypt, "", false},
        {"yescrypt, the hash itself", yescrypt, yescrypt, false},
        {"sha512, right", sha512, "right-one", true},
        {"sha512, wrong", sha512, "Right-one", false},
        {"sha512, the hash itself", sha512, sha512, false},
        {"another hash kind is plain text", md5, md5, true},
        {"another hash kind, its password", md5, "right-one", false},
        {"a broken hash matches nothing", "$y$broken", "", false},
        {"a broken hash, itself", "$y$broken", "$y$broken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Field stored(c.stored);
        EXPECT_EQ(password_matches(c.given.c_str(), stored.text), c.matches);
    }
}

// The hash is made from the very 300 characters that are given, and still they are refused because
// of their length. The second half shows the limit is inclusive: 255 characters match their hash.
TEST(PasswordMatches, ATextLongerThanAFieldNeverMatchesAHash) {
    const std::string long_password(300, 'p');
    Field stored(crypt_hash(long_password, "$6$", 0));
    EXPECT_FALSE(password_matches(long_password.c_str(), stored.text));
    Field fits(crypt_hash(long_password.substr(0, 255), "$6$", 0));
    EXPECT_TRUE(password_matches(long_password.substr(0, 255).c_str(), fits.text));
}

namespace {

struct LoginCase {
    const char* name;
    std::string pass;       // the PASS argument; "{port}" is the upstream's
    std::string main;       // the MAIN argument
    const char* pass_reply; // the first notice after PASS
    // Null when the case sends no MAIN; the test then ends with the upstream connection or the log
    // line instead.
    const char* main_reply;
};
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

const LoginCase LOGIN_CASES[] = {
    {"RightPasswords", "client-pw", "boss-pw", "Wecome to QEL, the irc proxy",
     "Welcome Supervisor!!"},
    {"WrongClientPassword", "client-PW", "", "Failed Pass!!", nullptr},
    {"WrongSupervisorPassword", "client-pw", "boss-pw2", "Wecome to QEL, the irc proxy",
     "Failed Main!!"},
    {"ServerInThePassword", "client-pw:127.0.0.1:{port}", "", "Wecome to QEL, the irc proxy",
     nullptr},
};

class HashedPasswords : public testing::TestWithParam<LoginCase> {};

} // namespace

// The binary with a yescrypt D password and a SHA-512 S password, as make-config writes
// them: the right passwords work, a wrong one fails as a wrong plain one does.
TEST_P(HashedPasswords, WorkInTheRunningProxy) {
    const LoginCase& c = GetParam();
    Listener upstream;
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 5 " + crypt_hash("client-pw", "$y$", 2) + "\nS " +
                            crypt_hash("boss-pw", "$6$", 0) + "\nL {dir}/act.log\n"));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console();
    Peer client = Peer::connect_to(proxy.port);
    std::string pass = c.pass;
    // The upstream's port is known only once the listener exists, so the table carries a
    // placeholder of six characters that is replaced here.
    if (size_t at = pass.find("{port}"); at != std::string::npos)
        pass.replace(at, 6, std::to_string(upstream.port));
    // PASS goes last so that NICK first draws the request for a password. That gives the test a
    // fixed notice to read before the reply to PASS.
    ASSERT_TRUE(client.send_all("NICK ann\r\nUSER ann 0 * :Ann\r\nPASS " + pass + "\r\n"));
    std::string notice = ":Qel!system@qel.proxy NOTICE ann :";
    ASSERT_EQ(read_line_containing(client, "NOTICE ann :You need"), notice +
                                                                        "You need to say /quote "
                                                                        "PASS <password>\n");
    EXPECT_EQ(read_line_blocking(client), notice + c.pass_reply + "\n");
    // A PASS that names a server connects by itself after registration, without a CONN from the
    // client.
    if (c.pass.find("{port}") != std::string::npos) {
        EXPECT_NE(read_line_containing(client, "Suceeded connection"), "");
        EXPECT_GE(upstream.accept_one().socket, 0);
        return;
    }
    // The notice for a wrong password has been read by now, and the log has to hold the failure
    // too.
    if (c.main_reply == nullptr) {
        EXPECT_NE(read_file(proxy.dir.file("act.log")).find(": Failed pass from localhost\n"),
                  std::string::npos);
        return;
    }
    // Reads through the last registration notice, so that the next line from the proxy is the
    // reply to MAIN.
    ASSERT_NE(read_line_containing(client, "type /quote conn"), "");
    ASSERT_TRUE(client.send_all("MAIN " + c.main + "\r\n"));
    EXPECT_EQ(read_line_blocking(client), notice + c.main_reply + "\n");
}

INSTANTIATE_TEST_SUITE_P(Logins, HashedPasswords, testing::ValuesIn(LOGIN_CASES), case_name);
