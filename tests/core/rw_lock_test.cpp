/*
 * Tests RwLock<T>, which runs a callback on its value under a read or write lock and returns the
 * callback's result wrapped in an expected. A write callback that throws passes its exception to
 * the caller and poisons the lock for good. After that, every read and write returns a fixed error
 * without running its callback. A read callback that throws leaves the lock healthy.
 */
#include "src/api/rw_lock.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace halven::api {
namespace {

TEST(RwLock, ReadsAndWritesTheValueWhileHealthy) {
    RwLock<int> lock(1);
    // Write returns an expected even for a void callback; having a value means the callback ran.
    auto wrote = lock.write([](int& v) { v = 7; });
    ASSERT_TRUE(wrote.has_value());
    auto read = lock.read([](const int& v) { return v * 2; });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, 14);
    EXPECT_FALSE(lock.poisoned());
}

TEST(RwLock, AWriterThatThrowsPoisonsTheLockForEveryLaterReaderAndWriter) {
    RwLock<std::string> lock("before");
    // The writer changes the value before it throws, so the stored string is left half-updated.
    EXPECT_THROW(lock.write([](std::string& v) {
        v = "half";
        throw std::runtime_error("failed inside");
    }),
                 std::runtime_error);
    EXPECT_TRUE(lock.poisoned());

    bool reader_ran = false;
    auto read = lock.read([&](const std::string& v) {
        reader_ran = true;
        return v;
    });
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "poisoned lock: another task failed inside");
    // The reader must not even run once the lock is poisoned, so no caller ever sees the
    // half-written "half".
    EXPECT_FALSE(reader_ran);

    auto wrote = lock.write([](std::string& v) { v = "after"; });
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error(), "poisoned lock: another task failed inside");
    // A failed write does not clear the poison.
    EXPECT_TRUE(lock.poisoned());
}

TEST(RwLock, AReaderThatThrowsDoesNotPoisonTheLock) {
    RwLock<int> lock(3);
    // The cast discards the expected result, which a throwing read never produces.
    EXPECT_THROW((void)lock.read([](const int&) -> int { throw std::runtime_error("reader"); }), std::runtime_error);
    EXPECT_FALSE(lock.poisoned());
    EXPECT_TRUE(lock.read([](const int& v) { return v; }).has_value());
}

}  // namespace
}  // namespace halven::api
