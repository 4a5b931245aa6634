// SPDX-License-Identifier: MIT
// The pid file and the log files: a path that is no regular file is named on standard
// error and left alone, without freezing start-up or writing through a link.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::vector<std::string> NO_IRC_HOST = {"IRC_HOST"};

// The loop serves clients: start-up went past its file steps.
bool answers(unsigned port) {
    // Connecting alone proves little, because the kernel completes connections from the listen
    // backlog even while the process hangs in start-up. So the probe registers and waits up to 3
    // seconds for a notice addressed to its own nick, which takes a running loop to send.
    Peer client = Peer::connect_to(port);
    if (client.socket < 0) return false;
    client.send_all("NICK probe\r\nUSER probe host server :Probe\r\n");
    return !read_line_containing(client, " NOTICE probe :", 3000ms).empty();
}

bool is_fifo(const std::string& path) {
    struct stat info {};
    // lstat judges the path itself, where stat would follow a link and report on its target. A
    // failed lstat, as for a missing path, gives false.
    return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool is_link(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    // A dangling link counts as existing here, since lstat does not look at its target. Any
    // failure of lstat counts as absence.
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return names;
    // Names that start with a dot are left out, which also drops the entries for the directory
    // itself and its parent. A directory that cannot be opened has already returned an empty list.
    while (dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(listing);
    // readdir gives no fixed order, so callers can compare the result only with a list sorted the
    // same way.
    std::sort(names.begin(), names.end());
    return names;
}

// What stands at the path before the start; the reader end of a FIFO stays open
// while the proxy runs, when the case asks for one.
struct Entry {
    std::string dir;
    std::string target; // the P or L path
    int fifo_reader = -1;
    // An Entry owns its descriptor, and a copy would close the same number twice; the case
    // functions therefore take it by reference.
    ~Entry() {
        if (fifo_reader >= 0) close(fifo_reader);
    }
};

struct PathCase {
    const char* name;
    // Runs before the proxy starts. A failed ASSERT in here returns from the lambda alone, so the
    // test has to wrap the call to stop as well.
    std::function<void(Entry&)> make;
    const char* reason;
    std::function<void(Entry&)> check; // after the proxy has started
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

const PathCase PATH_CASES[] = {
    {"FifoWithoutReader", [](Entry& s) { ASSERT_EQ(mkfifo(s.target.c_str(), 0600), 0); },
     "not a regular file", [](Entry& s) { EXPECT_TRUE(is_fifo(s.target)); }},
    {"FifoWithReader",
     [](Entry& s) {
         ASSERT_EQ(mkfifo(s.target.c_str(), 0600), 0);
         // O_NONBLOCK lets the read end open at once although no writer exists yet. With a reader
         // present, even a non-blocking open for writing succeeds, so this case catches a write
         // that would fail with ENXIO in the case without a reader.
         s.fifo_reader = open(s.target.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(s.fifo_reader, 0);
     },
     "not a regular file",
     [](Entry& s) {
         char byte;
         // Without data, read gives 0 when no writer has the FIFO open and -1 when one does. Only
         // a byte that was really written gives 1.
         EXPECT_LE(read(s.fifo_reader, &byte, 1), 0) << "written into the FIFO";
         EXPECT_TRUE(is_fifo(s.target));
     }},
    {"SymlinkToAFile",
     [](Entry& s) {
         std::ofstream(s.dir + "/precious") << "keep\n";
         // The relative target resolves from the directory that holds the link, so it means the
         // file written just above.
         ASSERT_EQ(symlink("precious", s.target.c_str()), 0);
     },
     "a symbolic link",
     [](Entry& s) {
         EXPECT_EQ(read_file(s.dir + "/precious"), "keep\n") << "written through the link";
         EXPECT_TRUE(is_link(s.target));
     }},
    {"DanglingSymlink", [](Entry& s) { ASSERT_EQ(symlink("elsewhere", s.target.c_str()), 0); },
     "a symbolic link",
     [](Entry& s) {
         EXPECT_FALSE(exists(s.dir + "/elsewhere")) << "created through the link";
         EXPECT_TRUE(is_link(s.target));
     }},
    {"Directory", [](Entry& s) { ASSERT_EQ(mkdir(s.target.c_str(), 0700), 0); },
     "not a regular file", [](Entry& s) { EXPECT_EQ(names_in(s.target).size(), 0u); }},
};

struct KeyCase {
    char key;
    const char* file; // as the warning names it
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.key << " line"; }

// Each config key is crossed with each path case: 3 keys and 5 paths make 15 tests.
class UnusablePath : public testing::TestWithParam<std::tuple<KeyCase, PathCase>> {};

TEST_P(UnusablePath, IsNamedOnceAndLeftAloneWhileTheProxyRuns) {
    const auto& [key, path] = GetParam();
    ProxyProcess proxy;
    // Warnings must be apart from the console text, because the test compares the error text as a
    // whole and also checks that no warning shows up on the console.
    proxy.separate_errors = true;
    Entry setup{proxy.dir.path, proxy.dir.file("target")};
    ASSERT_NO_FATAL_FAILURE(path.make(setup));
    // For the key P the last line reads "P {dir}/target", which is the path that make() has just
    // occupied. The entry has to stand there before start(), or the proxy would find the path
    // free.
    std::string config = "D {port} 0\nS adm\n" + std::string(1, key.key) + " {dir}/target\n";
    ASSERT_TRUE(proxy.start(config, NO_IRC_HOST));
    ASSERT_TRUE(proxy.wait_listening()) << proxy.console() << proxy.errors();
    EXPECT_TRUE(answers(proxy.port)) << "start-up froze";
    // Equality rather than a search, so a repeated warning or any further line fails too. The
    // answer to the probe came first, so the file steps are over by now.
    EXPECT_EQ(proxy.errors(),
              "Skipping " + std::string(key.file) + " " + setup.target + ": " + path.reason + "\n");
    EXPECT_EQ(proxy.console().find("Skipping"), std::string::npos) << "a warning on stdout";
    path.check(setup);
    // Nothing else appeared: no temporary pid file left, nothing created beside.
    std::vector<std::string> expected{"console.txt", "errors.txt", "qel.cfg", "target"};
    if (key.key != 'P') expected.push_back("pid.qel");
    if (exists(proxy.dir.file("precious"))) expected.push_back("precious");
    // The names pushed last belong before "qel.cfg", so the list needs sorting again to match
    // names_in().
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(proxy.dir.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, UnusablePath,
                         testing::Combine(testing::Values(KeyCase{'P', "pid file"},
                                                          KeyCase{'L', "log file"},
                                                          KeyCase{'I', "log file"}),
                                          testing::ValuesIn(PATH_CASES)),
                         [](const auto& info) {
                             // Test names must be unique within the suite, and the path names
                             // repeat for each key. The key in front separates them, as in
                             // PFifoWithReader and LFifoWithReader.
                             return std::string(1, std::get<0>(info.param).key) +
                                    std::get<1>(info.param).name;
                         });

// Renamed into place: a pid path that is a hard link to another file leaves that file
// alone, where writing into the path would have overwritten it.
TEST(PidFile, IsWrittenBesideAndRenamedOverTheOldOne) {
    ProxyProcess proxy;
    proxy.separate_errors = true;
    proxy.dir.write("other", "precious\n");
    // Both names now share one inode. Writing in place would change "other" as well, while a
    // rename only points q.pid at a new inode.
    ASSERT_EQ(link(proxy.dir.file("other").c_str(), proxy.dir.file("q.pid").c_str()), 0);
    ASSERT_TRUE(proxy.start("D {port} 0\nS adm\nP q.pid\n", NO_IRC_HOST));
    ASSERT_TRUE(proxy.wait_listening());
    std::string pid_line = std::to_string(proxy.pid) + "\n";
    // Polled, because until the rename the path still reads as the old text "precious".
    EXPECT_TRUE(wait_until([&] { return read_file(proxy.dir.file("q.pid")) == pid_line; }))
        << read_file(proxy.dir.file("q.pid"));
    EXPECT_EQ(read_file(proxy.dir.file("other")), "precious\n");
    EXPECT_EQ(proxy.errors(), "");
    // The full listing shows that no temporary file stays behind, and that naming a pid path
    // replaces the default pid.qel.
    EXPECT_EQ(names_in(proxy.dir.path),
              (std::vector<std::string>{"console.txt", "errors.txt", "other", "q.pid", "qel.cfg"}));
}

TEST(PidFile, TakesTheModeTheUmaskAllows) {
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.start("D {port} 0\nS adm\nP q.pid\n", NO_IRC_HOST));
    ASSERT_TRUE(proxy.wait_listening());
    std::string pid_line = std::to_string(proxy.pid) + "\n";
    ASSERT_TRUE(wait_until([&] { return read_file(proxy.dir.file("q.pid")) == pid_line; }));
    struct stat info {};
    ASSERT_EQ(stat(proxy.dir.file("q.pid").c_str(), &info), 0);
    // The mask can only be read by setting it, so it is put back at once. The proxy, started from
    // this process, inherits the same mask.
    mode_t mask = umask(0);
    umask(mask);
    // A mask of 022 gives 0644 and one of 077 gives 0600.
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
}

} // namespace
