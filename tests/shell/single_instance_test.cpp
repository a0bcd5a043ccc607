#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

namespace fs = std::filesystem;
using halven::shell::SecondLaunch;
using halven::shell::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/halven-si-test.XXXXXX";
        folder_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

}  // namespace

TEST(SingleInstanceSocketPath, LivesInTheRuntimeFolderWhenThereIsOneElseInTmp) {
    EXPECT_EQ(halven::shell::single_instance_socket_path("com.halvencontrol.zezodov", "/run/user/1000"),
              "/run/user/1000/com_halvencontrol_zezodov_si.sock");
    EXPECT_EQ(halven::shell::single_instance_socket_path("com.a-b.c", nullptr), "/tmp/com_a_b_c_si.sock");
    EXPECT_EQ(halven::shell::single_instance_socket_path("x", ""), "/tmp/x_si.sock");
}

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
    const fs::path path = folder_ / "app_si.sock";
    std::promise<SecondLaunch> received;
    SingleInstance::Role role;
    auto primary = SingleInstance::acquire(path, {}, [&](SecondLaunch l) { received.set_value(std::move(l)); }, role);
    ASSERT_TRUE(primary) << primary.error();
    EXPECT_EQ(role, SingleInstance::Role::Primary);

    SecondLaunch second{{"halven-zezodov", "--ignored", "ü"}, "/some/where"};
    SingleInstance::Role second_role;
    auto handed = SingleInstance::acquire(path, second, nullptr, second_role);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(second_role, SingleInstance::Role::HandedOver);
    EXPECT_FALSE(*handed);

    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto launch = future.get();
    EXPECT_EQ(launch.args, second.args);
    EXPECT_EQ(launch.cwd, second.cwd);
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplacedByTheNewPrimary) {
    const fs::path path = folder_ / "stale_si.sock";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // bound, never listening: connecting is refused
    }
    ASSERT_TRUE(fs::exists(path));
    SingleInstance::Role role;
    auto primary = SingleInstance::acquire(path, {}, nullptr, role);
    ASSERT_TRUE(primary) << primary.error();
    EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, APlainFileInTheSocketsPlaceIsNotRemoved) {
    const fs::path path = folder_ / "planted_si.sock";
    std::ofstream(path) << "not a socket";
    SingleInstance::Role role;
    auto primary = SingleInstance::acquire(path, {}, nullptr, role);
    EXPECT_FALSE(primary);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(SingleInstanceTest, MalformedMessagesAreIgnoredAndLaterLaunchesStillArrive) {
    const fs::path path = folder_ / "m_si.sock";
    std::promise<SecondLaunch> received;
    SingleInstance::Role role;
    auto primary = SingleInstance::acquire(path, {}, [&](SecondLaunch l) { received.set_value(std::move(l)); }, role);
    ASSERT_TRUE(primary);
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(write(fd, "{\"args\": 5}", 11), 11);
        close(fd);
    }
    SingleInstance::Role second_role;
    ASSERT_TRUE(SingleInstance::acquire(path, SecondLaunch{{"b"}, "/"}, nullptr, second_role));
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get().args, std::vector<std::string>{"b"});
}

TEST(LaunchMessages, RoundTripAndRefuseWrongShapes) {
    SecondLaunch launch{{"a", "b c"}, "/w"};
    auto decoded = halven::shell::decode_launch(halven::shell::encode_launch(launch));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, launch.args);
    EXPECT_EQ(decoded->cwd, launch.cwd);
    for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"}) {
        EXPECT_FALSE(halven::shell::decode_launch(bad)) << bad;
    }
}
