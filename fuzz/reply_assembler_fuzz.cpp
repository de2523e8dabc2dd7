// The reply assembler under arbitrary server bytes cut at arbitrary points: what comes out
// does not depend on where the bytes were cut, and every reply is whole lines that begin
// with its code.

#include <string>
#include <vector>

#include "engine/reply_assembler.h"
#include "fuzz/fuzz_input.h"

namespace {

using tarvex::engine::Reply;
using tarvex::engine::ReplyAssembler;

void CheckReply(const Reply& reply) {
    FUZZ_CHECK(reply.code >= 0 && reply.code <= 999);
    FUZZ_CHECK(reply.text.size() >= 4 && reply.text.back() == '\n');
    FUZZ_CHECK(std::to_string(1000 + reply.code).substr(1) == reply.text.substr(0, 3));
}

// Takes every complete reply, as the engine does after each receive.
void Drain(ReplyAssembler& assembler, std::vector<Reply>& replies) {
    while (auto reply = assembler.Take()) {
        FUZZ_CHECK(!assembler.Fault());
        CheckReply(*reply);
        replies.push_back(std::move(*reply));
    }
}

// The engine feeds what one receive brought, at most this much.
constexpr std::size_t kReceive = 1024;
// Enough to cross the assembler's bound with room to spare.
constexpr std::size_t kMaxTotal = 2 * ReplyAssembler::kLimit + 4 * kReceive;

void FeedInReceives(ReplyAssembler& assembler, std::string_view bytes, std::vector<Reply>& out) {
    for (std::size_t at = 0; at < bytes.size(); at += kReceive) {
        assembler.Feed(bytes.substr(at, kReceive));
        Drain(assembler, out);
    }
}

bool SameReplies(const std::vector<Reply>& a, const std::vector<Reply>& b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].code != b[i].code || a[i].text != b[i].text) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzInput input(data, size);
    // Pieces: a choice of length and repetition, then the bytes; repetition reaches the bound.
    std::vector<std::string> pieces;
    std::string all;
    while (!input.Empty() && all.size() < kMaxTotal) {
        std::uint8_t repeat = input.Byte();
        std::string_view bytes = input.Text(64);
        std::string piece;
        std::size_t times = repeat >= 0xF0 ? (repeat - 0xEFu) * 256u : 1u;
        for (std::size_t i = 0; i < times && all.size() + piece.size() < kMaxTotal; ++i) {
            piece.append(bytes);
        }
        all.append(piece);
        pieces.push_back(std::move(piece));
    }

    // Cut where the fuzzer says, against cut only where a receive ends.
    ReplyAssembler cut;
    std::vector<Reply> from_pieces;
    for (const std::string& piece : pieces) FeedInReceives(cut, piece, from_pieces);
    ReplyAssembler whole;
    std::vector<Reply> from_whole;
    FeedInReceives(whole, all, from_whole);

    if (cut.Fault() || whole.Fault()) {
        // Where the bound is crossed depends on the cuts; what came out before it does not.
        // Lines that break the rules fault wherever the bytes were cut.
        if (cut.Fault() != std::optional(tarvex::engine::ReplyFault::TooLong) &&
            whole.Fault() != std::optional(tarvex::engine::ReplyFault::TooLong)) {
            FUZZ_CHECK(cut.Fault() == whole.Fault());
        }
        std::size_t n = std::min(from_pieces.size(), from_whole.size());
        FUZZ_CHECK(SameReplies(from_pieces, from_whole, n));
        for (ReplyAssembler* assembler : {&cut, &whole}) {
            if (!assembler->Fault()) continue;
            assembler->Feed("250 ok\r\n");
            FUZZ_CHECK(!assembler->Take());
            assembler->Clear();
            FUZZ_CHECK(!assembler->Fault());
        }
    } else {
        FUZZ_CHECK(from_pieces.size() == from_whole.size());
        FUZZ_CHECK(SameReplies(from_pieces, from_whole, from_whole.size()));
    }
    std::size_t out = 0;
    for (const Reply& reply : from_whole) out += reply.text.size();
    FUZZ_CHECK(out <= all.size());
    return 0;
}
