// The modules' state that every process of a bench run shares through one
// file: what one process's model changes, another's sees, and only the
// runner's power-up clears it.
#include "backplane.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using bench::Backplane;
using bench::ModuleState;

namespace {

constexpr size_t kStateSize = 9 * sizeof(ModuleState);

class SharedState : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "karvo-shared-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        path_ = dir_ + "/backplane.state";
    }
    void TearDown() override
    {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // A file of that many bytes at path_, every byte 0x11.
    void write_file(size_t size)
    {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string bytes(size, '\x11');
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    off_t file_size()
    {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir_, path_;
};

TEST_F(SharedState, TwoModelsOnOneFileSeeEachOthersState)
{
    Backplane a, b;
    ASSERT_TRUE(a.share_state(path_, true)) << std::strerror(errno);
    ASSERT_TRUE(b.share_state(path_, false)) << std::strerror(errno);

    a.state(2).latch[1] = 0x5a;
    b.state(8).enc_count[2] = 0xbeef; // the last field of the last slot
    EXPECT_EQ(b.state(2).latch[1], 0x5au);
    EXPECT_EQ(a.state(8).enc_count[2], 0xbeefu);

    // A live setting applied to one (as ctl does in the bench) reaches the other.
    std::string error;
    ASSERT_TRUE(b.configure("inputs 0 0xa5\naim-reading 3 15 -8192\naim-busy-reads 3 -1\nencoder-index 8 5", error)) << error;
    EXPECT_EQ(a.state(0).inputs, 0xa5u);
    EXPECT_EQ(a.state(3).aim_reading[15], -8192);
    EXPECT_EQ(a.state(3).aim_busy_reads, -1);
    EXPECT_EQ(a.state(8).enc_index, 5u);
    // Every slot has its own.
    EXPECT_EQ(a.state(1).inputs, 0u);
    EXPECT_EQ(a.state(7).enc_index, 0u);

    // A model that never attached keeps a state of its own.
    Backplane alone;
    alone.state(0).inputs = 1;
    EXPECT_EQ(a.state(0).inputs, 0xa5u);
}

TEST_F(SharedState, AForkedChildsChangesReachTheParent)
{
    Backplane parent;
    ASSERT_TRUE(parent.share_state(path_, true)) << std::strerror(errno);
    parent.state(4).enc_count[0] = 7;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // Through the mapping it inherited, and through a model of its own
        // as a program the bench starts later attaches one.
        parent.state(6).inputs = 3;
        Backplane child;
        bool ok = child.share_state(path_, false) && child.state(4).enc_count[0] == 7;
        child.state(4).enc_count[0] = 0x1234;
        child.state(5).latch[3] = 0x81;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see the parent's state";
    EXPECT_EQ(parent.state(6).inputs, 3u);
    EXPECT_EQ(parent.state(4).enc_count[0], 0x1234u);
    EXPECT_EQ(parent.state(5).latch[3], 0x81u);
}

TEST_F(SharedState, CreatingClearsAttachingDoesNot)
{
    Backplane first;
    ASSERT_TRUE(first.share_state(path_, true)) << std::strerror(errno);
    first.state(1).inputs = 0xffff;
    first.state(3).aim_busy_reads = -1;
    first.state(3).aim_left = 2;

    // A program started later, as its shim comes up: its own configuration
    // first (whose module lines clear the slots' state), then the file.
    Backplane later;
    std::string error;
    ASSERT_TRUE(later.configure("module 1 zb\nmodule 3 aim\ninputs 1 0x1", error)) << error;
    ASSERT_TRUE(later.share_state(path_, false)) << std::strerror(errno);
    EXPECT_EQ(later.state(1).inputs, 0xffffu);
    EXPECT_EQ(later.state(3).aim_busy_reads, -1);
    EXPECT_EQ(first.state(1).inputs, 0xffffu);

    // The next run switches the controller on: modules as just powered up
    // (three status reads a conversion, none running), not merely zeros.
    Backplane next_run;
    ASSERT_TRUE(next_run.share_state(path_, true)) << std::strerror(errno);
    EXPECT_EQ(first.state(1).inputs, 0u);
    EXPECT_EQ(first.state(3).aim_busy_reads, 3);
    EXPECT_EQ(first.state(3).aim_left, -1);
    EXPECT_EQ(file_size(), static_cast<off_t>(kStateSize));

    // So does a reset of an attached model, which stays attached.
    first.state(2).inputs = 9;
    later.reset();
    EXPECT_EQ(first.state(2).inputs, 0u);
    later.state(2).inputs = 4;
    EXPECT_EQ(first.state(2).inputs, 4u);
}

TEST_F(SharedState, OnlyAFileWithRoomForNineSlotsIsTaken)
{
    struct Case {
        size_t size;
        bool taken;
    };
    for (const Case c : {Case{0, false}, Case{kStateSize - 1, false}, Case{kStateSize, true}}) {
        SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes");
        write_file(c.size);
        Backplane m;
        m.state(8).inputs = 6;
        errno = 0;
        EXPECT_EQ(m.share_state(path_, false), c.taken);
        if (c.taken) {
            EXPECT_EQ(m.state(8).inputs, 0x11111111u); // the file's, not cleared
        } else {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(m.state(8).inputs, 6u); // still its own
        }
        EXPECT_EQ(file_size(), static_cast<off_t>(c.size)); // attaching never grows it
    }
    Backplane m;
    errno = 0;
    EXPECT_FALSE(m.share_state(path_ + ".missing", false));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
