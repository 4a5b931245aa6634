// SPDX-License-Identifier: MIT
// tools/include-order.py: each room of src/ includes only the rooms below it, and
// core's units include each other in no ring but the one pair it names.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Runs the script as a child process on a source tree and judges it by its exit status and printed
// report. One test gives it the project's own src directory; the other writes small trees into
// temporary directories, one for each table row, and expects a breach reported or an allowed
// include passed. Both skip when python3 is not installed.
const std::string SCRIPT = std::string(QEL_SOURCE_DIR) + "/tools/include-order.py";
const char PYTHON[] = "/usr/bin/python3";

struct Checked {
    int status;
    std::string output;
};

// The braces evaluate left to right, so the report is read after the wait for the script and not
// before. On a status of -1 the child is ended here, before its scratch directory goes.
Checked check_tree(const std::string& src) {
    TempDir scratch;
    int pid = spawn_program({PYTHON, SCRIPT, src}, "", {}, scratch.file("out"));
    Checked checked{wait_child(pid, 10000ms), read_file(scratch.file("out"))};
    if (checked.status == -1) end_child(pid);
    return checked;
}

TEST(IncludeOrder, TheSourceTreeKeepsIt) {
    if (access(PYTHON, X_OK) != 0) GTEST_SKIP() << "python3 not installed";
    Checked checked = check_tree(std::string(QEL_SOURCE_DIR) + "/src");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("0 breaches"), std::string::npos) << checked.output;
}

struct TreeCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // path under src/, text
    int status;
    const char* reported;
};

const TreeCase TREE_CASES[] = {
    {"ring of three",
     {{"core/a.h", "#include \"core/b.h\"\n"},
      {"core/b.cpp", "#include \"core/c.h\"\n"},
      {"core/c.h", "#include \"core/a.h\"\n"}},
     1,
     "ring: a, b, c"},
    {"pair not named",
     {{"core/a.h", "#include \"core/b.h\"\n"}, {"core/b.cpp", "  #include \"core/a.h\"\n"}},
     1,
     "ring: a, b"},
    {"upward include",
     {{"util/net.h", "#include \"core/lists.h\"\n"}, {"core/lists.h", ""}},
     1,
     "upward: util/net includes core/lists"},
    {"the named pair",
     {{"core/admission.cpp", "#include \"core/balancer_intake.h\"\n"},
      {"core/balancer_intake.cpp", "#include \"core/admission.h\"\n"}},
     0,
     "pair: admission, balancer_intake"},
    {"a unit's own header and downward includes",
     {{"core/a.cpp", "#include \"core/a.h\"\n#include \"util/net.h\"\n"},
      {"protocol/p.cpp", "#include \"core/a.h\"\n#include \"settings/config.h\"\n"}},
     0,
     "0 breaches"},
};

TEST(IncludeOrder, ItFindsEachBreachAndPassesWhatIsAllowed) {
    if (access(PYTHON, X_OK) != 0) GTEST_SKIP() << "python3 not installed";
    for (const TreeCase& c : TREE_CASES) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        for (const auto& [path, text] : c.files) {
            // Makes the room's directory, such as core for core/a.h. A second file in the same
            // room finds it there already, which create_directories accepts.
            std::filesystem::create_directories(
                std::filesystem::path(tree.file(path)).parent_path());
            tree.write(path, text);
        }
        Checked checked = check_tree(tree.path);
        EXPECT_EQ(checked.status, c.status) << checked.output;
        EXPECT_NE(checked.output.find(c.reported), std::string::npos) << checked.output;
    }
}

} // namespace
