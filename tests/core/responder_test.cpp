/*
 * Tests Responder, which delivers one Answer, either a resolve with JSON text or a reject with a
 * message, to the callback it was built with. Only the first resolve or reject reaches the
 * callback. A moved-from responder stays silent. A result that cannot be dumped as UTF-8 becomes a
 * rejection carrying the writer's message.
 */
#include "src/api/responder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halven::api {
namespace {

// Collects each Answer so a test can count them. The callback captures this, so the Recorder must
// outlive every Responder it makes.
struct Recorder {
    std::vector<Answer> answers;
    Responder responder() {
        return Responder([this](Answer a) { answers.push_back(std::move(a)); });
    }
};

TEST(Responder, ResolvesWithCompactJsonWhoseObjectKeysAreInByteOrder) {
    Recorder rec;
    auto r = rec.responder();
    // Input keys are deliberately out of order and mix cases, to check that sorting is by byte.
    r.resolve(nlohmann::json::parse(R"({"b": 1, "a": [true, null], "B": "x"})"));
    ASSERT_EQ(rec.answers.size(), 1u);
    // The expected order is "B", "a", "b" because bytes compare as 0x42 < 0x61 < 0x62. There is no
    // whitespace in the output.
    EXPECT_EQ(rec.answers[0], (Answer{Answer::Kind::Resolve, R"({"B":"x","a":[true,null],"b":1})"}));
    // After answering, pending turns false.
    EXPECT_FALSE(r.pending());
}

TEST(Responder, TakesOnlyTheFirstAnswer) {
    Recorder rec;
    auto r = rec.responder();
    EXPECT_TRUE(r.pending());
    r.reject("first");
    // The resolve and the second reject come after the first reject, so the callback must ignore
    // both.
    r.resolve(true);
    r.reject("third");
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_EQ(rec.answers[0], (Answer{Answer::Kind::Reject, "first"}));
}

TEST(Responder, AMovedResponderAnswersOnceFromItsNewOwner) {
    Recorder rec;
    auto first = rec.responder();
    Responder second = std::move(first);
    first.resolve(1);  // NOLINT(bugprone-use-after-move): the moved-from one must stay silent
    second.resolve(2);
    ASSERT_EQ(rec.answers.size(), 1u);
    // The answer must be "2", from the new owner; "1" would mean the moved-from responder still
    // answered.
    EXPECT_EQ(rec.answers[0].text, "2");
}

TEST(Responder, RejectsWithTheWriterFailureWhenTheResultIsNotUtf8) {
    Recorder rec;
    auto r = rec.responder();
    r.resolve(nlohmann::json(std::string("\xff")));
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_EQ(rec.answers[0].kind, Answer::Kind::Reject);
    // Only a fragment of the message is checked, so the writer's exact wording may vary.
    EXPECT_NE(rec.answers[0].text.find("invalid UTF-8"), std::string::npos) << rec.answers[0].text;
}

}  // namespace
}  // namespace halven::api
