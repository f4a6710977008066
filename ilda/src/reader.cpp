/*
 * Turns ILDA bytes into frames of DAC points, one section at a time, and gives up at the first
 * error without returning a partial file. A source hands out the bytes in order, from memory or
 * from a descriptor, and the reader counts them so that its errors can name a position. A
 * section's header decides how its records are decoded: palettes and colour tables are held as
 * state for later frames, while frames become points straight away. A palette stays in force until
 * another replaces it, but a colour table serves just the next frame.
 */
#include <quorvane_ilda/reader.h>

#include <quorvane_base/os_error.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvane_ilda {

namespace io = quorvane::io;
using quorvane::protocol::DacPoint;

namespace {

std::uint16_t be16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The same 16 bits read as two's complement: 0xFF, 0xFE is 65534 unsigned and comes out as -2.
std::int16_t be_i16(const std::uint8_t* bytes)
{
    return static_cast<std::int16_t>(be16(bytes));
}

// 257 is 0x101, so the byte is repeated in both halves and the full range is reached: 0x80 becomes
// 0x8080 and 255 becomes 65535, where a shift by 8 would stop at 65280.
std::uint16_t widen(std::uint8_t channel)
{
    return static_cast<std::uint16_t>(channel * 257);
}

std::string header_text(const std::uint8_t* bytes)
{
    std::string text;
    for (std::size_t n = 0; n < 8; ++n) {
        char c = static_cast<char>(bytes[n]);
        // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
        // (they exceed 0x7E).
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    // Writers pad with spaces or NULs; both are padding, not part of the name.
    std::size_t end = 8;
    // Tests the raw bytes, since in the text a NUL has already become '?'. Padding inside a name
    // stays: 'A', NUL, 'B' and five NULs give "A?B".
    while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == 0))
        --end;
    text.resize(end);
    return text;
}

// Where the reader's bytes come from, in order: a file read piece by piece, so that only the
// decoded points stay in memory, or bytes that already are.
class Source {
public:
    virtual ~Source() = default;
    // Up to `count` of the next bytes, fewer only at the end; valid until the next call.
    [[nodiscard]] virtual io::Result<std::span<const std::uint8_t>> next(std::size_t count) = 0;
};

// Hands out views into the caller's bytes without copying, so those bytes must outlive the source.
// Past the end it gives empty spans.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes)
        : m_bytes(bytes)
    {
    }

    io::Result<std::span<const std::uint8_t>> next(std::size_t count) override
    {
        const auto taken = m_bytes.first(std::min(count, m_bytes.size()));
        m_bytes = m_bytes.subspan(taken.size());
        return taken;
    }

private:
    std::span<const std::uint8_t> m_bytes;
};

// Sections are read in pieces of at most this many bytes.
constexpr std::size_t PIECE_SIZE = 64 * 1024;

// Holds the decoding state of one file and is good for one read, since the result is moved out at
// the end. The source and the characters behind the name are borrowed and must outlive it.
class Reader {
public:
    Reader(Source& source, std::string_view name)
        : m_source(source)
        , m_name(name)
        , m_palette(default_palette().begin(), default_palette().end())
    {
    }

    io::Result<File> read()
    {
        // An empty file is no ILDA file: it is refused for its missing first header.
        for (;;) {
            auto more = read_section();
            if (!more)
                return std::unexpected(more.error());
            // An end header stops the loop too, so bytes behind it are not looked at.
            if (!*more || m_file.has_end_header)
                break;
        }
        // A file may end at a section's end without an end header: nothing is left to guess.
        if (m_table)
            return fail(io::ErrorKind::InvalidData, m_offset, table_without_frame());
        return std::move(m_file);
    }

private:
    // A colour table waiting for its frame. The offset is kept for messages that refer back to the
    // table from a later section.
    struct PendingTable {
        std::size_t offset;
        std::vector<Colour> colours;
    };

    // Reads the next section; false when the file ended before it, at a section's end.
    io::Result<bool> read_section()
    {
        // Saved first, since taking bytes moves m_offset on while the errors below point at the
        // header or at a field inside it.
        const std::size_t offset = m_offset;
        auto taken = take(HEADER_SIZE);
        if (!taken)
            return std::unexpected(taken.error());
        // No bytes at all after an earlier section is a regular end; 1 to 31 bytes are a header
        // cut short.
        if (taken->empty() && offset > 0)
            return false;
        if (taken->size() < HEADER_SIZE) {
            return fail(io::ErrorKind::UnexpectedEof, offset,
                "section header cut short: " + std::to_string(taken->size()) + " of "
                    + std::to_string(HEADER_SIZE) + " bytes");
        }
        // Kept, since the next piece taken may overwrite it.
        std::array<std::uint8_t, HEADER_SIZE> header;
        std::copy_n(taken->begin(), HEADER_SIZE, header.begin());
        if (std::memcmp(header.data(), "ILDA", 4) != 0)
            return fail(io::ErrorKind::InvalidData, offset,
                "expected a section header starting with \"ILDA\"");

        const std::uint8_t code = header[7];
        const std::uint16_t count = be16(&header[24]);
        // The end header may carry any format code, even one that is no format at all.
        if (count == 0) {
            if (m_table)
                return fail(io::ErrorKind::InvalidData, offset, table_without_frame());
            m_file.has_end_header = true;
            return true;
        }
        if (code > static_cast<std::uint8_t>(Format::TrueColour2D))
            return fail(io::ErrorKind::InvalidData, offset + 7,
                "unknown format code " + std::to_string(code));
        const auto format = static_cast<Format>(code);
        const bool indexed = format == Format::Indexed3D || format == Format::Indexed2D;

        if (m_table) {
            if (!indexed) {
                return fail(io::ErrorKind::InvalidData, offset,
                    "colour table at byte " + std::to_string(m_table->offset)
                        + " must be followed by an indexed frame, not a "
                        + std::string(describe(format)));
            }
            // A table holds one colour per point, so the counts must match; read_frame relies on
            // this when it indexes the table by point number.
            if (m_table->colours.size() != count) {
                return fail(io::ErrorKind::InvalidData, offset + 24,
                    "frame of " + std::to_string(count) + " points follows a colour table of "
                        + std::to_string(m_table->colours.size()) + " colours at byte "
                        + std::to_string(m_table->offset));
            }
        }
        if (format == Format::Palette && count > MAX_PALETTE_SIZE) {
            return fail(io::ErrorKind::InvalidData, offset + 24,
                "palette of " + std::to_string(count) + " colours, more than "
                    + std::to_string(MAX_PALETTE_SIZE));
        }

        switch (format) {
        case Format::Palette: {
            auto colours = read_colours(format, count);
            if (!colours)
                return std::unexpected(colours.error());
            // Replaces the whole palette rather than merging: after one of 16 colours, index 16 is
            // out of range even though the default palette has 64.
            m_palette = std::move(*colours);
            ++m_file.palettes;
            break;
        }
        case Format::ColourTable: {
            auto colours = read_colours(format, count);
            if (!colours)
                return std::unexpected(colours.error());
            // The next section must claim this table, or the file is refused.
            m_table = PendingTable { offset, std::move(*colours) };
            ++m_file.colour_tables;
            break;
        }
        default:
            if (auto r = read_frame(format, offset, header, count); !r)
                return std::unexpected(r.error());
            break;
        }
        return true;
    }

    // The next `count` bytes, fewer only at the end of the file.
    io::Result<std::span<const std::uint8_t>> take(std::size_t count)
    {
        // A short take is counted as well, so after one m_offset stands at the end of the file.
        auto taken = m_source.next(count);
        if (taken)
            m_offset += taken->size();
        return taken;
    }

    // Calls `decode` with the `count` records of `format` that follow, a piece at a time, and
    // the index of the first record in each piece.
    template <typename Decode>
    io::Result<void> read_records(Format format, std::size_t count, const Decode& decode)
    {
        const std::size_t size = record_size(format);
        const std::size_t records_at = m_offset;
        // Rounded down so that no record straddles two pieces: 10-byte records go 6553 to a piece,
        // and a full section of 65535 takes ten such pieces and one of 5 records.
        const std::size_t per_piece = PIECE_SIZE / size;
        for (std::size_t first = 0; first < count; first += per_piece) {
            const std::size_t wanted = std::min(per_piece, count - first) * size;
            auto piece = take(wanted);
            if (!piece)
                return std::unexpected(piece.error());
            if (piece->size() < wanted) {
                // The error points at the start of the incomplete record. With 10 records of 8
                // bytes announced and 20 bytes present, two are whole, so record 3 is reported 16
                // bytes past the first, with 4 bytes left.
                const std::size_t available = first * size + piece->size();
                const std::size_t whole = available / size;
                return fail(io::ErrorKind::UnexpectedEof, records_at + whole * size,
                    std::string(describe(format)) + " cut short: record "
                        + std::to_string(whole + 1) + " of " + std::to_string(count) + " needs "
                        + std::to_string(size) + " bytes, "
                        + std::to_string(available - whole * size) + " left");
            }
            decode(*piece, first);
        }
        return {};
    }

    // Shared by palettes and colour tables, whose records are both red, green and blue bytes; the
    // caller decides what the colours are for.
    io::Result<std::vector<Colour>> read_colours(Format format, std::size_t count)
    {
        std::vector<Colour> colours;
        colours.reserve(count);
        auto read
            = read_records(format, count, [&](std::span<const std::uint8_t> piece, std::size_t) {
                  for (std::size_t n = 0; n + 3 <= piece.size(); n += 3)
                      colours.push_back(Colour { piece[n], piece[n + 1], piece[n + 2] });
              });
        if (!read)
            return std::unexpected(read.error());
        return colours;
    }

    // Builds the frame locally and adds it to the file after its last record, so a section cut
    // short adds no frame.
    io::Result<void> read_frame(Format format, std::size_t offset,
        const std::array<std::uint8_t, HEADER_SIZE>& header, std::size_t count)
    {
        Frame frame;
        frame.format = format;
        frame.offset = offset;
        frame.name = header_text(&header[8]);
        frame.company = header_text(&header[16]);
        frame.number = be16(&header[26]);
        frame.total_frames = be16(&header[28]);
        frame.projector = header[30];

        // A record is x, y, z if 3-D, the status byte, then the colour, so the index or the blue
        // byte directly follows the status.
        const std::size_t size = record_size(format);
        const bool three_d = format == Format::Indexed3D || format == Format::TrueColour3D;
        // Past x and y, a 3-D record has z, which the DAC has no use for.
        const std::size_t status_at = three_d ? 6 : 4;
        const bool indexed = format == Format::Indexed3D || format == Format::Indexed2D;
        // Takes the table out of the reader, so that it colours this frame alone and no longer
        // counts as waiting.
        const std::optional<PendingTable> table = std::exchange(m_table, std::nullopt);

        // Exactly as many points as the header announces: the frames are what the reader keeps.
        frame.points.reserve(count);
        bool last_point_agrees = true;
        auto read = read_records(
            format, count, [&](std::span<const std::uint8_t> piece, std::size_t first) {
                for (std::size_t at = 0; at < piece.size(); at += size) {
                    // Numbers the point within the frame, not the piece: with 8-byte records, the
                    // one at byte 16 of the second piece is 8192 + 2 = 8194.
                    const std::size_t n = first + at / size;
                    const std::uint8_t* record = piece.data() + at;
                    const std::uint8_t status = record[status_at];
                    const bool last = (status & STATUS_LAST_POINT) != 0;
                    // Catches the bit set too early as well as missing on the final record. A
                    // frame counts once, however many of its records disagree.
                    if (last != (n + 1 == count))
                        last_point_agrees = false;

                    Colour colour;
                    if (!indexed) {
                        // True-colour records store blue first.
                        colour = Colour { record[status_at + 3], record[status_at + 2],
                            record[status_at + 1] };
                    } else if (table) {
                        // In range because read_section matched the counts. The record's own index
                        // byte is ignored.
                        colour = table->colours[n];
                    } else if (const std::uint8_t index = record[status_at + 1];
                               index < m_palette.size()) {
                        colour = m_palette[index];
                    } else {
                        // With the default 64 colours, index 64 lands here. A blanked point is
                        // counted too, though it then comes out dark.
                        colour = OUT_OF_PALETTE_COLOUR;
                        ++m_file.out_of_palette_points;
                    }
                    frame.points.push_back(to_dac_point(be_i16(record), be_i16(record + 2), colour,
                        (status & STATUS_BLANKED) != 0));
                }
            });
        if (!read)
            return read;
        if (!last_point_agrees)
            ++m_file.last_point_mismatches;
        m_file.frames.push_back(std::move(frame));
        return {};
    }

    // Needs m_table to be set; its callers test that first.
    std::string table_without_frame() const
    {
        return "colour table at byte " + std::to_string(m_table->offset)
            + " is not followed by any frame";
    }

    // For an unknown code 9 in a header at byte 32 of "a.ild" this gives "a.ild: byte 39: unknown
    // format code 9".
    std::unexpected<io::Error> fail(
        io::ErrorKind kind, std::size_t offset, const std::string& what) const
    {
        return io::fail(
            kind, std::string(m_name) + ": byte " + std::to_string(offset) + ": " + what);
    }

    Source& m_source;
    std::string_view m_name;
    // Bytes taken from the source so far: where the next one lies in the file.
    std::size_t m_offset { 0 };
    // Starts as a copy of the default palette. It does not become empty, since a section of count
    // 0 is taken as the end header.
    std::vector<Colour> m_palette;
    std::optional<PendingTable> m_table;
    File m_file;
};

// Owns the descriptor and closes it on every return from read_file. It cannot be copied, because
// two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::unexpected<io::Error> os_error(const std::string& path, std::string_view what)
{
    // Saved before the message is built, since the calls that build it may change errno.
    const int error = errno;
    return io::fail(quorvane_base::kind_from_errno(error),
        "cannot " + std::string(what) + " " + path + ": " + std::strerror(error));
}

// Reads the file in pieces into one buffer of its own, so that only the piece being decoded is in
// memory besides the frames.
class FileSource final : public Source {
public:
    // Borrows the descriptor and the path, which must both outlive the source; closing is left to
    // the owner.
    FileSource(int fd, const std::string& path)
        : m_fd(fd)
        , m_path(path)
    {
    }

    io::Result<std::span<const std::uint8_t>> next(std::size_t count) override
    {
        // Resizing may move the buffer and the reads overwrite it, which is why an earlier span is
        // no longer valid.
        m_buffer.resize(count);
        std::size_t filled = 0;
        // One read may give less than asked, as from a pipe. The reader takes a short result for
        // the end of the file, so this goes on until the count is met or read returns 0.
        while (filled < count) {
            const ssize_t got = ::read(m_fd, m_buffer.data() + filled, count - filled);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return os_error(m_path, "read");
            }
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        // Counted as read rather than trusting the size, which pipes and some files do not report.
        m_read += filled;
        // Tested after the piece is read, so at most one piece is read past the limit, and it is
        // not handed on.
        if (m_read > MAX_FILE_SIZE) {
            return io::fail(io::ErrorKind::InvalidData,
                m_path + ": more than the " + std::to_string(MAX_FILE_SIZE)
                    + " bytes this reader takes");
        }
        return std::span<const std::uint8_t>(m_buffer).first(filled);
    }

private:
    int m_fd;
    const std::string& m_path;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_read { 0 };
};
}

DacPoint to_dac_point(std::int16_t x, std::int16_t y, Colour colour, bool blanked)
{
    // Cleared before the channels are computed, so that the intensity goes dark too. Unblanked,
    // (255, 128, 0) gives i 65535, r 65535, g 32896 and b 0.
    if (blanked)
        colour = Colour {};
    return DacPoint {
        .control = 0,
        .x = x,
        .y = y,
        .i = widen(std::max({ colour.r, colour.g, colour.b })),
        .r = widen(colour.r),
        .g = widen(colour.g),
        .b = widen(colour.b),
        .u1 = 0,
        .u2 = 0,
    };
}

io::Result<File> read(std::span<const std::uint8_t> bytes, std::string_view name)
{
    // The source need not outlive this call: frames own their points and texts, and nothing
    // returned refers to the bytes.
    MemorySource source(bytes);
    return Reader(source, name).read();
}

io::Result<File> read_file(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error(path, "open");
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return os_error(path, "read");
    // A directory can be opened read-only, so it is turned away here rather than at the first
    // read.
    if (S_ISDIR(info.st_mode))
        return io::fail(io::ErrorKind::InvalidInput, "cannot read " + path + ": Is a directory");
    // Refuses a large regular file before reading it. Pipes, and files that grow meanwhile, are
    // caught by the running count in FileSource.
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > MAX_FILE_SIZE) {
        return io::fail(io::ErrorKind::InvalidData,
            path + ": " + std::to_string(info.st_size) + " bytes, more than the "
                + std::to_string(MAX_FILE_SIZE) + " this reader takes");
    }
    FileSource source(fd.get(), path);
    return Reader(source, path).read();
}

}
