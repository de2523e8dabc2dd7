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
        FUZZ_CHECK(!assembler.Overflowed());
        CheckReply(*reply);
        replies.push_back(std::move(*reply));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzInput input(data, size);
    // Pieces: a choice of length and repetition, then the bytes; repetition reaches the bound.
    std::vector<std::string> pieces;
    std::string all;
    while (!input.Empty()) {
        std::uint8_t repeat = input.Byte();
        std::string_view bytes = input.Text(64);
        std::string piece;
        int times = repeat >= 0xF0 ? (repeat - 0xEF) * 256 : 1;
        for (int i = 0; i < times; ++i) piece.append(bytes);
        all.append(piece);
        pieces.push_back(std::move(piece));
    }

    ReplyAssembler cut;
    std::vector<Reply> from_pieces;
    for (const std::string& piece : pieces) {
        cut.Feed(piece);
        Drain(cut, from_pieces);
    }
    ReplyAssembler whole;
    std::vector<Reply> from_whole;
    whole.Feed(all);
    Drain(whole, from_whole);

    if (cut.Overflowed()) {
        // Where the bound is crossed depends on the cuts; what came out before it did not.
        FUZZ_CHECK(from_pieces.size() <= from_whole.size());
        for (std::size_t i = 0; i < from_pieces.size(); ++i) {
            FUZZ_CHECK(from_pieces[i].code == from_whole[i].code);
            FUZZ_CHECK(from_pieces[i].text == from_whole[i].text);
        }
        FUZZ_CHECK(!cut.Take());
        cut.Clear();
        FUZZ_CHECK(!cut.Overflowed());
    } else if (!whole.Overflowed()) {
        FUZZ_CHECK(from_pieces.size() == from_whole.size());
        for (std::size_t i = 0; i < from_pieces.size(); ++i) {
            FUZZ_CHECK(from_pieces[i].code == from_whole[i].code);
            FUZZ_CHECK(from_pieces[i].text == from_whole[i].text);
        }
    }
    std::size_t out = 0;
    for (const Reply& reply : from_whole) out += reply.text.size();
    FUZZ_CHECK(out <= all.size());
    return 0;
}
