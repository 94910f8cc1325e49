// The hosts file as it reads now: changes are seen, and a file that is not
// there or is no regular file lists nothing, at once.
#include "relay/hosts_file_names.hpp"

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace qm {
namespace {

class HostsFileNamesTest : public ::testing::Test {
protected:
    void write(const std::string& text) {
        // In place, as an editor that keeps the file would; a rename gives a new inode instead.
        std::ofstream(path_, std::ios::trunc) << text;
    }

    e2e::ScratchDir dir_;
    std::string path_ = dir_.path() + "/hosts";
    HostsFileNames names_{path_};
};

TEST_F(HostsFileNamesTest, FollowsTheFileAsItChanges) {
    EXPECT_FALSE(names_.lists("game.example")) << "no file yet";

    write("192.0.2.1 game.example alias.example\n");
    EXPECT_TRUE(names_.lists("game.example"));
    EXPECT_TRUE(names_.lists("ALIAS.example"));
    EXPECT_FALSE(names_.lists("other.example"));

    write("192.0.2.1 other.example\n");
    EXPECT_TRUE(names_.lists("other.example"));
    EXPECT_FALSE(names_.lists("game.example"));

    // The same size: the modification time tells.
    timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old_times, 0), 0);
    EXPECT_TRUE(names_.lists("other.example"));
    write("192.0.2.1 fresh.example\n");
    EXPECT_TRUE(names_.lists("fresh.example"));
    EXPECT_FALSE(names_.lists("other.example"));

    const std::string replacement = dir_.path() + "/hosts.new";
    std::ofstream(replacement) << "192.0.2.2 renamed.example\n";
    ASSERT_EQ(std::rename(replacement.c_str(), path_.c_str()), 0);
    EXPECT_TRUE(names_.lists("renamed.example"));

    ASSERT_EQ(std::remove(path_.c_str()), 0);
    EXPECT_FALSE(names_.lists("renamed.example"));
}

// Reading a FIFO would block until a writer came.
TEST_F(HostsFileNamesTest, AFifoListsNothingAndHoldsNobodyUp) {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_FALSE(names_.lists("game.example"));
}

}  // namespace
}  // namespace qm
