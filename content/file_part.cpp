#include "content/file_part.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>

#include "content/base64.h"
#include "content/message_constants.h"
#include "platform/memory.h"

namespace tarvex::content {
namespace {

constexpr std::size_t kStretchInput = kStretchBytes;
static_assert(kStretchInput % kBase64LineBytes == 0, "a stretch is whole lines");
// 76 characters and CR LF a line.
constexpr std::size_t kStretchOutput = kStretchInput / kBase64LineBytes * 78;
// A stretch is read and encoded a run of 1,024 lines at a time: what a read brings in is still
// in the cache when it is encoded, and an encoder's buffer of the file's bytes is small.
constexpr std::size_t kRunInput = 1024 * kBase64LineBytes;
static_assert(kStretchInput % kRunInput == 0, "a stretch is whole runs");
// Buffers beyond the workers': the stretches the transmitter holds, and one ready beside them.
constexpr std::size_t kSpareBuffers = 4;
// As many encoders as for a kept part: four keep ahead of a socket on loopback, but a file
// written to the page cache takes the stretches faster than four encode them.
constexpr std::size_t kMostWorkers = kMostThreads;
constexpr std::string_view kPartEnd = "\r\n\r\n";

// The size of a part of the header and a file of file_size bytes.
std::uint64_t PartSize(std::size_t header, std::uint64_t file_size) {
    return header + Base64Length(static_cast<std::size_t>(file_size), true) + kPartEnd.size();
}

// Appends the file's Base64 in lines and the part's end to a part begun with its header, in
// room reserved for all of it, so only the part and a few small buffers are ever in memory,
// not the file too.
void EncodeWhole(std::string& part, const platform::OpenFile& file) {
    part.reserve(static_cast<std::size_t>(PartSize(part.size(), file.Size())));
    platform::PreferLargePages(part.data() + part.size(), part.capacity() - part.size());
    AppendBase64(
        part, file.Size(),
        [&file](std::uint64_t offset, std::span<char> into) { return file.Read(offset, into); },
        true);
    part.append(kPartEnd);
}

}  // namespace

struct FilePart::Source {
    std::string header;
    std::string path;
    std::shared_ptr<const platform::OpenFile> file;
    std::uint64_t file_size = 0;
    std::once_flag encoded;
    std::string whole;  // Bytes(), once asked for
};

// A part encoded by a thread of its own. Its text has its whole room reserved before the
// thread starts, so the bytes never move: readers take them through `base` up to `ready`
// while the thread writes further on, and nobody but the thread touches the string itself
// until it is done.
struct FilePart::Build {
    ~Build() {
        if (builder.joinable()) builder.join();
    }
    std::string bytes;
    const char* base = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ready = 0;
    bool done = false;
    std::thread builder;

    void Advance(std::size_t final_bytes, bool all) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            ready = final_bytes;
            done = all;
        }
        changed.notify_all();
    }
    // Waits until more than `from` octets are final, or all are.
    std::size_t ReadyAfter(std::size_t from) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done || ready > from; });
        return ready;
    }
};

FilePart FilePart::Encoding(std::string header, std::shared_ptr<const platform::OpenFile> file) {
    FilePart part;
    const std::uint64_t file_size = file->Size();
    part.m_size = PartSize(header.size(), file_size);
    auto build = std::make_shared<Build>();
    build->bytes = std::move(header);
    build->bytes.reserve(static_cast<std::size_t>(part.m_size));
    platform::PreferLargePages(build->bytes.data(), build->bytes.capacity());
    build->base = build->bytes.data();
    build->ready = build->bytes.size();
    auto encode = [build = build.get(), file = std::move(file), file_size] {
        AppendBase64(
            build->bytes, file_size,
            [&file](std::uint64_t offset, std::span<char> into) {
                return file->Read(offset, into);
            },
            true, [build](std::size_t final_bytes) { build->Advance(final_bytes, false); });
        build->bytes.append(kPartEnd);
        build->Advance(build->bytes.size(), true);
    };
    try {
        build->builder = std::thread(encode);
    } catch (const std::system_error&) {
        encode();  // no thread to be had: the part is encoded here and now
    }
    part.m_build = std::move(build);
    return part;
}

FilePart::FilePart(std::string bytes)
    : m_bytes(std::make_shared<const std::string>(std::move(bytes))), m_size(m_bytes->size()) {}

FilePart FilePart::Encoded(std::string header, const platform::OpenFile& file) {
    EncodeWhole(header, file);
    return FilePart(std::move(header));
}

FilePart FilePart::Streamed(std::string header, std::string path,
                            std::shared_ptr<const platform::OpenFile> file) {
    FilePart part;
    part.m_source = std::make_shared<Source>();
    part.m_source->file_size = file->Size();
    part.m_size = PartSize(header.size(), part.m_source->file_size);
    part.m_source->header = std::move(header);
    part.m_source->path = std::move(path);
    part.m_source->file = std::move(file);
    return part;
}

const std::string& FilePart::Bytes() const {
    static const std::string kNone;
    if (m_bytes) return *m_bytes;
    if (m_build) {
        m_build->ReadyAfter(static_cast<std::size_t>(m_size));
        return m_build->bytes;
    }
    if (!m_source) return kNone;
    Source& source = *m_source;
    std::call_once(source.encoded, [&source] {
        source.whole = source.header;
        EncodeWhole(source.whole, *source.file);
    });
    return source.whole;
}

// The buffers a streamed part is encoded into, and who is at which stretch. Stretches are
// claimed in order, each into a free buffer; the reader takes them in order and lends each on
// until its owner lets it go, which frees the buffer.
struct PartReader::Ring {
    enum class State { Free, Encoding, Ready, Lent };
    struct Buffer {
        char* bytes;
        std::unique_ptr<char[]> own = {};  // of a buffer added when every one was lent out
        State state = State::Free;
        std::uint64_t stretch = 0;
        std::size_t length = 0;
    };

    // The buffers, and a run of the file's bytes for each of the encoders, live in one block:
    // asked for in huge pages, it costs a handful of page faults instead of thousands. A file
    // of less than a stretch or a run gets buffers of its own size, and no more than it has
    // stretches: a small attachment costs no megabytes of fresh memory.
    Ring(std::shared_ptr<FilePart::Source> source, std::size_t buffer_count, std::size_t encoders)
        : source(std::move(source)),
          stretches((this->source->file_size + kStretchInput - 1) / kStretchInput),
          buffer_bytes(std::min<std::uint64_t>(
              kStretchOutput,
              Base64Length(static_cast<std::size_t>(this->source->file_size), true) + 2)),
          input_bytes(std::min<std::uint64_t>(kRunInput, this->source->file_size)),
          block_bytes(std::max<std::size_t>(
              std::clamp<std::uint64_t>(stretches, 1, buffer_count) * buffer_bytes +
                  encoders * input_bytes,
              1)),
          block(std::make_unique_for_overwrite<char[]>(block_bytes)) {
        platform::PreferLargePages(block.get(), block_bytes);
        const auto count =
            static_cast<std::size_t>(std::clamp<std::uint64_t>(stretches, 1, buffer_count));
        for (std::size_t n = 0; n < count; ++n) {
            buffers.push_back(Buffer{block.get() + n * buffer_bytes});
        }
        inputs = block.get() + count * buffer_bytes;
    }

    // A run of the file's bytes, for encoder n.
    char* Input(std::size_t n) const { return inputs + n * input_bytes; }

    Buffer& AddBuffer() {
        auto own = std::make_unique_for_overwrite<char[]>(buffer_bytes);
        char* bytes = own.get();
        return buffers.emplace_back(Buffer{bytes, std::move(own)});
    }

    // Under the lock: a free buffer, or none.
    Buffer* FreeBuffer() {
        for (Buffer& buffer : buffers) {
            if (buffer.state == State::Free) return &buffer;
        }
        return nullptr;
    }

    // Claims the next stretch into a free buffer and encodes it there, the lock let go
    // meanwhile; input is the encoder's own buffer of the file's bytes.
    void EncodeNext(std::unique_lock<std::mutex>& lock, Buffer& buffer, char* input) {
        const std::uint64_t stretch = claimed++;
        buffer.state = State::Encoding;
        lock.unlock();
        const std::uint64_t offset = stretch * kStretchInput;
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(kStretchInput, source->file_size - offset));
        const bool last = stretch + 1 == stretches;
        bool short_read = false;
        char* end = buffer.bytes;
        for (std::size_t at = 0; at < length && !short_read; at += kRunInput) {
            const std::size_t run = std::min(kRunInput, length - at);
            short_read = source->file->Read(offset + at, std::span<char>(input, run)) < run;
            end = EncodeWrappedLines(std::string_view(input, run), end, !last || at + run < length);
        }
        if (last && !short_read) {
            std::optional<std::uint64_t> now = source->file->CurrentSize();
            short_read = now && *now != source->file_size;
        }
        lock.lock();
        buffer.length = static_cast<std::size_t>(end - buffer.bytes);
        buffer.stretch = stretch;
        buffer.state = State::Ready;
        if (short_read && (!failed || *failed > stretch)) failed = stretch;
        filled.notify_one();
    }

    void Release(Buffer* buffer) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            buffer->state = State::Free;
        }
        freed.notify_one();
    }

    const std::shared_ptr<FilePart::Source> source;
    const std::uint64_t stretches;
    const std::size_t buffer_bytes;  // a stretch's text at most
    const std::size_t input_bytes;   // a run of the file at most
    const std::size_t block_bytes;
    const std::unique_ptr<char[]> block;
    char* inputs = nullptr;
    std::mutex mutex;
    // The reader waits for a stretch to be filled, a worker for a buffer to be freed: one wake-up
    // each, never all of them for every event.
    std::condition_variable filled;
    std::condition_variable freed;
    // A list, never a vector: a buffer lent on must stay where it is when another is added.
    std::list<Buffer> buffers;
    std::uint64_t claimed = 0;
    std::optional<std::uint64_t> failed;  // the first stretch whose file did not keep its length
    bool stopping = false;
};

PartReader::PartReader(const FilePart& part) : m_part(part) {
    if (!m_part.m_source) return;
    const std::uint64_t file_size = m_part.m_source->file_size;
    const std::size_t workers =
        file_size < kThreadedFrom ? 0 : std::min(EncodeThreads(file_size), kMostWorkers);
    // The reader is an encoder too, the last one.
    m_ring = std::make_shared<Ring>(m_part.m_source, workers + kSpareBuffers, workers + 1);
    for (std::size_t n = 0; n < workers; ++n) {
        m_workers.emplace_back([ring = m_ring.get(), input = m_ring->Input(n)] {
            std::unique_lock<std::mutex> lock(ring->mutex);
            for (;;) {
                Ring::Buffer* free = nullptr;
                ring->freed.wait(lock, [&] {
                    if (ring->stopping || ring->claimed >= ring->stretches) return true;
                    free = ring->FreeBuffer();
                    return free != nullptr;
                });
                if (free == nullptr) return;
                ring->EncodeNext(lock, *free, input);
            }
        });
    }
}

PartReader::~PartReader() {
    if (!m_ring) return;
    {
        std::lock_guard<std::mutex> hold(m_ring->mutex);
        m_ring->stopping = true;
    }
    m_ring->freed.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

Expected<Stretch, FileChanged> PartReader::Next() {
    if (m_part.m_build) {
        const auto from = static_cast<std::size_t>(m_taken);
        if (from >= m_part.m_size) return Stretch{};
        FilePart::Build& build = *m_part.m_build;
        const std::size_t ready = build.ReadyAfter(from);
        m_taken = ready;
        return Stretch{m_part.m_build, std::string_view(build.base + from, ready - from)};
    }
    if (!m_part.m_source) {
        if (m_taken++ > 0 || !m_part.m_bytes) return Stretch{};
        return Stretch{m_part.m_bytes, *m_part.m_bytes};
    }
    const std::shared_ptr<FilePart::Source>& source = m_part.m_source;
    Ring& ring = *m_ring;
    if (m_taken == 0) {
        ++m_taken;
        return Stretch{source, source->header};
    }
    if (m_taken > ring.stretches + 1) return Stretch{};
    if (m_taken == ring.stretches + 1) {
        ++m_taken;
        // An empty file has no stretch whose reading would have found it grown.
        if (ring.stretches == 0) {
            std::optional<std::uint64_t> now = source->file->CurrentSize();
            if (now && *now != 0) return Unexpected(FileChanged{source->path});
        }
        return Stretch{source, kPartEnd};
    }
    const std::uint64_t wanted = m_taken - 1;
    std::unique_lock<std::mutex> lock(ring.mutex);
    for (;;) {
        if (ring.failed && *ring.failed <= wanted) return Unexpected(FileChanged{source->path});
        for (Ring::Buffer& buffer : ring.buffers) {
            if (buffer.state != Ring::State::Ready || buffer.stretch != wanted) continue;
            buffer.state = Ring::State::Lent;
            ++m_taken;
            Ring::Buffer* lent = &buffer;
            std::shared_ptr<const void> owner(
                buffer.bytes, [ring = m_ring, lent](const void*) { ring->Release(lent); });
            return Stretch{std::move(owner), std::string_view(buffer.bytes, buffer.length)};
        }
        // Nobody has this one yet: the reader encodes it itself rather than wait, into a buffer
        // of its own when every one is lent out.
        if (ring.claimed == wanted) {
            Ring::Buffer* free = ring.FreeBuffer();
            if (free == nullptr) free = &ring.AddBuffer();
            ring.EncodeNext(lock, *free, ring.Input(m_workers.size()));
            continue;
        }
        ring.filled.wait(lock);
    }
}

}  // namespace tarvex::content
