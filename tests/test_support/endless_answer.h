#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

namespace palvenor::test {

// Answers with valid JSON that never ends (an array of ones, `piece` bytes at a time), counting what it
// sent in `sent`; it gives up after 1 GiB or when the client hangs up.
inline void answer_endless_json(httplib::Response& res, std::shared_ptr<std::atomic<std::size_t>> sent,
                                std::size_t piece) {
    res.set_chunked_content_provider("application/json", [sent, piece](std::size_t offset, httplib::DataSink& sink) {
        std::string ones;
        if (offset == 0) ones = "[";
        while (ones.size() < piece) ones += "1,";
        if (!sink.write(ones.data(), ones.size())) return false;
        *sent += ones.size();
        return *sent < (std::size_t{1} << 30);
    });
}

}  // namespace palvenor::test
