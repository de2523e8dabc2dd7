#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/expected.h"
#include "platform/files.h"

// One file's MIME part in wire bytes: its header, the file's Base64 in lines of 76, CR LF CR LF.
// A kept part holds its bytes, encoded once for every send. A streamed part holds what it is
// made from (the header, the open file and its length): each reading of it encodes the file
// anew, a stretch at a time, so that a message sent once never has its files in memory whole.

namespace tarvex::content {

// Bytes handed on, kept alive by their owner for as long as it is held.
struct Stretch {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};

// A streamed part whose file no longer had the length it had when the part was made.
struct FileChanged {
    std::string path;
};

// The file's bytes a stretch of a streamed part encodes, the last stretch what remains: 16,384
// lines, about 0.9 MB of the file and 1.2 MB of text. Large enough that handing one over costs
// nothing against encoding it, small enough that a few in flight are little memory and the
// first is on the wire soon.
inline constexpr std::size_t kStretchBytes = 16384 * 57;

class FilePart {
  public:
    // No part: the element that the parts' numbering leaves out.
    FilePart() = default;
    // A kept part, its bytes given.
    FilePart(std::string bytes);  // NOLINT(google-explicit-constructor): a part is its bytes
    // A kept part of the file opened as file, encoded here and now; header in wire bytes.
    static FilePart Encoded(std::string header, const platform::OpenFile& file);
    // A streamed part of the file opened as file; header in wire bytes.
    static FilePart Streamed(std::string header, std::string path,
                             std::shared_ptr<const platform::OpenFile> file);
    // A kept part whose file is encoded from now on, in the background: a send can begin at
    // once and read the part in order as far as it is finished (PartReader), while Bytes waits
    // for all of it. The bytes are those a part made at once has.
    static FilePart Encoding(std::string header, std::shared_ptr<const platform::OpenFile> file);

    std::uint64_t size() const { return m_size; }
    bool IsStreamed() const { return m_source != nullptr; }
    // The whole part. A streamed part is encoded here once and kept from then on, bytes past a
    // shrunken end read as zeros, as a kept part's were when it was made.
    const std::string& Bytes() const;

  private:
    friend class PartReader;
    struct Source;
    struct Build;

    std::shared_ptr<const std::string> m_bytes;
    std::shared_ptr<Build> m_build;
    std::shared_ptr<Source> m_source;
    std::uint64_t m_size = 0;
};

// Reads a part from its start, in order, one stretch at a time. A kept part is one stretch; a
// streamed one is encoded ahead of the reader, by worker threads where the file is large, into
// a few buffers that are used again once the stretch in them is let go, so that memory stays
// the same whatever the file's size.
class PartReader {
  public:
    explicit PartReader(const FilePart& part);
    ~PartReader();
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    // The next stretch, waiting for it to be encoded; one with no bytes once all have been
    // taken. A streamed part whose file came up short, or had grown by the time its last
    // bytes were read, fails instead: a part of the wrong length must not go out.
    Expected<Stretch, FileChanged> Next();

  private:
    struct Ring;

    FilePart m_part;
    std::shared_ptr<Ring> m_ring;
    std::vector<std::thread> m_workers;
    // Of a streamed part: 0, nothing yet; 1..n, stretches of the body; then the end. Of a part
    // being encoded: the octets taken.
    std::uint64_t m_taken = 0;
};

}  // namespace tarvex::content
