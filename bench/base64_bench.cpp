// The codec alone, in memory: encoding with and without line breaks, and the 334 challenge.
#include <benchmark/benchmark.h>

#include <string>

#include "content/base64.h"
#include "content/prepare.h"

namespace {

// Yields the same pseudo-random bytes for the same n on every run, so timings of different runs
// work on equal input.
std::string Input(std::size_t n) {
    std::string bytes(n, '\0');
    std::uint32_t state = 12345;
    for (char& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1103515245 + 12345;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

void Encode(benchmark::State& state, bool wrap) {
    std::string input = Input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string encoded = tarvex::content::Base64Encode(input, wrap);
        // Keeps the compiler from dropping an encoding whose result nothing reads.
        benchmark::DoNotOptimize(encoded.data());
    }
    // Throughput counts input bytes, not the longer Base64 text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64EncodeWrapped(benchmark::State& state) {
    Encode(state, true);
}
void BM_Base64EncodeUnwrapped(benchmark::State& state) {
    Encode(state, false);
}
// 57 bytes encode to 76 characters, one full MIME line; the other sizes are 64 KiB, 1 MiB and 16
// MiB.
BENCHMARK(BM_Base64EncodeWrapped)->Arg(57)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Base64EncodeUnwrapped)->Arg(64 << 10)->Arg(16 << 20);

// Into a part that already holds its header, as preparation does.
void BM_Base64AppendToPart(benchmark::State& state) {
    std::string input = Input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string part(200, 'h');
        // Room for header, encoded text and four spare bytes is reserved inside the timed loop, so
        // the allocation counts towards the result.
        part.reserve(part.size() + tarvex::content::Base64Length(input.size(), true) + 4);
        tarvex::content::AppendBase64(part, input, true);
        benchmark::DoNotOptimize(part.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64AppendToPart)->Arg(16 << 20);

void BM_Base64DecodeChallenge(benchmark::State& state) {
    for (auto _ : state) {
        // The text keeps its CR LF, so the decoder has to deal with the line ending too.
        std::string text = tarvex::content::Base64Decode("VXNlcm5hbWU6\r\n");
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Base64DecodeChallenge);

void BM_PrepareHtml(benchmark::State& state) {
    std::string html;
    // Grows by whole lines, so the input can pass the requested size by less than one line.
    while (html.size() < static_cast<std::size_t>(state.range(0))) {
        html += "<p style=\"color: red\">Some text <img src=\"logo.gif\"> and more.</p>\n";
    }
    for (auto _ : state) {
        std::string prepared = tarvex::content::PrepareHtml(html);
        benchmark::DoNotOptimize(prepared.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PrepareHtml)->Arg(1 << 20);

}  // namespace
