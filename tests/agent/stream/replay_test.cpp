// ctest-label: messages
// Golden streams: what an adapter sent during a turn (tests/data/streams/*.jsonl) and the records,
// usage and answers the host must make of it (*.expected, written by hand).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/stream_replay.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {
std::string read_file(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StreamReplay, GoldenStreams) {
    auto const dir = std::filesystem::path(PALVENOR_SOURCE_DIR) / "tests/data/streams";
    int streams = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".jsonl") continue;
        ++streams;
        auto expected_path = entry.path();
        expected_path.replace_extension(".expected");
        auto result = test::replay_stream(read_file(entry.path()));
        ASSERT_TRUE(result) << entry.path() << ": " << result.error();
        EXPECT_EQ(test::replay_text(*result), read_file(expected_path)) << entry.path();
    }
    EXPECT_GE(streams, 3);
}

TEST(StreamReplay, RefusesWhatIsNoAdapterOutput) {
    EXPECT_FALSE(test::replay_stream("{\"ms\":1,\"method\":\"session/update\",\"params\":{}}\nnot json\n"));
    EXPECT_FALSE(test::replay_stream("{\"ms\":1,\"result\":{}}\n{\"ms\":2,\"result\":{}}\n"));
    EXPECT_FALSE(test::replay_stream("{\"ms\":1,\"what\":1}\n"));
}
}  // namespace
