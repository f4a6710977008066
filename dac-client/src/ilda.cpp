/*
 * Reads ILDA files into frames of points ready for the DAC. read_file loads the bytes and passes
 * them to read, which runs a Reader over them section by section. Palettes and colour tables
 * produce no points themselves: they are kept as state in the Reader and colour the indexed frames
 * that come later. Structural errors end the reading with a message naming the byte, while lesser
 * oddities are only counted in the File.
 */
#include "ilda.h"

#include <quorvane_base/os_error.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvane_dac_client::ilda {

namespace {

// Numbers are stored high byte first: 0x01 0x2C is 300. The caller makes sure that two bytes are
// there.
std::uint16_t be16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Reinterprets the same 16 bits as two's complement: 0xFF 0x38 is 65336 unsigned and -200 here.
std::int16_t be_i16(const std::uint8_t* bytes)
{
    return static_cast<std::int16_t>(be16(bytes));
}

// Multiplying by 257 repeats the byte in both halves, so the full range is reached: 0 stays 0, 128
// becomes 32896 and 255 becomes 65535. A shift by 8 would stop at 65280.
std::uint16_t widen(std::uint8_t channel)
{
    return static_cast<std::uint16_t>(channel * 257);
}

// Bytes per record: two for each coordinate, one for the status, then one for a colour index or
// three for a true colour. A 3-D indexed record is thus 6 + 1 + 1 = 8 bytes. Palettes and colour
// tables hold three colour bytes and nothing else.
std::size_t record_size(Format format)
{
    switch (format) {
    case Format::Indexed3D:
        return 8;
    case Format::Indexed2D:
        return 6;
    case Format::Palette:
    case Format::ColourTable:
        return 3;
    case Format::TrueColour3D:
        return 10;
    case Format::TrueColour2D:
        return 8;
    }
    return 0;
}

// Reads an 8-byte name field. Bytes outside printable ASCII become '?', so that a name can be
// printed without upsetting a terminal.
std::string header_text(const std::uint8_t* bytes)
{
    std::string text;
    for (std::size_t n = 0; n < 8; ++n) {
        char c = static_cast<char>(bytes[n]);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    // Writers pad with spaces or NULs; both are padding, not part of the name.
    std::size_t end = 8;
    // Tests the original bytes, because in text a NUL has already become '?'. "AB" followed by six
    // NULs gives "AB"; a NUL between letters stays a '?'.
    while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == 0))
        --end;
    text.resize(end);
    return text;
}

// Holds what one section leaves behind for later ones: the current palette and a colour table
// waiting for its frame. It serves for one file, since read moves the result out, and it keeps
// only views of the bytes and the name, which have to outlive it.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::string_view name)
        : m_bytes(bytes)
        , m_name(name)
        , m_palette(default_palette().begin(), default_palette().end())
    {
    }

    io::Result<File> read()
    {
        std::size_t offset = 0;
        // An empty file is no ILDA file: it is refused for its missing first header.
        while (offset < m_bytes.size() || offset == 0) {
            auto next = read_section(offset);
            if (!next)
                return std::unexpected(next.error());
            // Anything after the end header is left unread.
            if (m_file.has_end_header)
                break;
            offset = *next;
        }
        // A file may end at a section's end without an end header: nothing is left to guess.
        if (m_table)
            return fail(io::ErrorKind::InvalidData, m_bytes.size(), table_without_frame());
        return std::move(m_file);
    }

private:
    // The offset is that of the table's own section, kept so that a later error can point back to
    // it.
    struct PendingTable {
        std::size_t offset;
        std::vector<Colour> colours;
    };

    // Reads the section at `offset` and returns where the next one starts.
    io::Result<std::size_t> read_section(std::size_t offset)
    {
        // Cannot wrap around: the offset is 0 or lies below the size, as the loop in read ensures.
        const std::size_t left = m_bytes.size() - offset;
        if (left < HEADER_SIZE) {
            return fail(io::ErrorKind::UnexpectedEof, offset,
                "section header cut short: " + std::to_string(left) + " of 32 bytes");
        }
        const std::uint8_t* header = m_bytes.data() + offset;
        if (std::memcmp(header, "ILDA", 4) != 0)
            return fail(io::ErrorKind::InvalidData, offset,
                "expected a section header starting with \"ILDA\"");

        const std::uint8_t code = header[7];
        const std::uint16_t count = be16(header + 24);
        // The end header may carry any format code, even one that is no format at all.
        if (count == 0) {
            if (m_table)
                return fail(io::ErrorKind::InvalidData, offset, table_without_frame());
            m_file.has_end_header = true;
            return offset + HEADER_SIZE;
        }
        // The offset in the message is that of the format byte itself, 7 bytes into the header.
        if (code > static_cast<std::uint8_t>(Format::TrueColour2D))
            return fail(io::ErrorKind::InvalidData, offset + 7,
                "unknown format code " + std::to_string(code));
        const auto format = static_cast<Format>(code);
        const bool indexed = format == Format::Indexed3D || format == Format::Indexed2D;

        // A table belongs to the section right after it, so even a palette or a second table in
        // between is an error. The equal counts checked here are what lets read_frame index the
        // table without a check.
        if (m_table) {
            if (!indexed) {
                return fail(io::ErrorKind::InvalidData, offset,
                    "colour table at byte " + std::to_string(m_table->offset)
                        + " must be followed by an indexed frame, not a "
                        + std::string(describe(format)));
            }
            if (m_table->colours.size() != count) {
                return fail(io::ErrorKind::InvalidData, offset + 24,
                    "frame of " + std::to_string(count) + " points follows a colour table of "
                        + std::to_string(m_table->colours.size()) + " colours at byte "
                        + std::to_string(m_table->offset));
            }
        }
        if (format == Format::Palette && count > MAX_PALETTE_SIZE) {
            return fail(io::ErrorKind::InvalidData, offset + 24,
                "palette of " + std::to_string(count) + " colours, more than 256");
        }

        const std::size_t size = record_size(format);
        const std::size_t records = offset + HEADER_SIZE;
        const std::size_t available = m_bytes.size() - records;
        // Checks all records at once, so the readers below need no bounds checks. For 100 records
        // of 8 bytes with 790 left, 98 are whole, and the error points 784 bytes into the body:
        // record 99 needs 8 bytes, 6 left.
        if (available < count * size) {
            const std::size_t whole = available / size;
            return fail(io::ErrorKind::UnexpectedEof, records + whole * size,
                std::string(describe(format)) + " cut short: record " + std::to_string(whole + 1)
                    + " of " + std::to_string(count) + " needs " + std::to_string(size) + " bytes, "
                    + std::to_string(available - whole * size) + " left");
        }
        const std::span<const std::uint8_t> body = m_bytes.subspan(records, count * size);

        switch (format) {
        case Format::Palette:
            read_palette(body);
            break;
        case Format::ColourTable:
            m_table = PendingTable { offset, colours_of(body) };
            ++m_file.colour_tables;
            break;
        default:
            read_frame(format, offset, header, body);
            break;
        }
        return records + body.size();
    }

    // Red, green and blue in that order, unlike the true-colour records in read_frame.
    static std::vector<Colour> colours_of(std::span<const std::uint8_t> body)
    {
        std::vector<Colour> colours;
        colours.reserve(body.size() / 3);
        for (std::size_t n = 0; n + 3 <= body.size(); n += 3)
            colours.push_back(Colour { body[n], body[n + 1], body[n + 2] });
        return colours;
    }

    void read_palette(std::span<const std::uint8_t> body)
    {
        // Replaces the old palette entirely, even when the new one is shorter; indexes past its
        // end then count as out of palette. It stays in force for all indexed frames up to the
        // next palette.
        m_palette = colours_of(body);
        ++m_file.palettes;
    }

    // Expects a body of whole records, as read_section has checked. Sections that are not frames
    // never get here.
    void read_frame(Format format, std::size_t offset, const std::uint8_t* header,
        std::span<const std::uint8_t> body)
    {
        Frame frame;
        frame.format = format;
        frame.offset = offset;
        frame.name = header_text(header + 8);
        frame.company = header_text(header + 16);
        frame.number = be16(header + 26);
        frame.total_frames = be16(header + 28);
        frame.projector = header[30];

        const std::size_t size = record_size(format);
        const std::size_t count = body.size() / size;
        const bool three_d = format == Format::Indexed3D || format == Format::TrueColour3D;
        // Past x and y, a 3-D record has z, which the DAC has no use for.
        const std::size_t status_at = three_d ? 6 : 4;
        const bool indexed = format == Format::Indexed3D || format == Format::Indexed2D;
        // Takes the table and clears the pending one in a single step, so that it colours this
        // frame only and the next indexed frame falls back to the palette.
        const std::optional<PendingTable> table = std::exchange(m_table, std::nullopt);

        frame.points.reserve(count);
        bool last_point_agrees = true;
        for (std::size_t n = 0; n < count; ++n) {
            const std::uint8_t* record = body.data() + n * size;
            const std::uint8_t status = record[status_at];
            const bool last = (status & STATUS_LAST_POINT) != 0;
            // The flag should be set on the last record and on no other. A frame that breaks this
            // is kept and counted once, however many of its points disagree, because the header's
            // count decides where it ends.
            if (last != (n + 1 == count))
                last_point_agrees = false;

            Colour colour;
            if (!indexed) {
                // True-colour records store blue first.
                colour = Colour { record[status_at + 3], record[status_at + 2],
                    record[status_at + 1] };
            } else if (table) {
                // A table has one colour per point, so it is indexed by position and the record's
                // own colour index is ignored.
                colour = table->colours[n];
            } else if (const std::uint8_t index = record[status_at + 1]; index < m_palette.size()) {
                colour = m_palette[index];
            } else {
                // Counted for blanked points too, although their colour is dropped afterwards.
                colour = OUT_OF_PALETTE_COLOUR;
                ++m_file.out_of_palette_points;
            }
            frame.points.push_back(to_dac_point(
                be_i16(record), be_i16(record + 2), colour, (status & STATUS_BLANKED) != 0));
        }
        if (!last_point_agrees)
            ++m_file.last_point_mismatches;
        m_file.frames.push_back(std::move(frame));
    }

    // To be called only while a table is pending, since it reads its offset.
    std::string table_without_frame() const
    {
        return "colour table at byte " + std::to_string(m_table->offset)
            + " is not followed by any frame";
    }

    // Gives every parse error the same start: the file's name and the byte where the trouble lies.
    std::unexpected<io::Error> fail(
        io::ErrorKind kind, std::size_t offset, const std::string& what) const
    {
        return io::fail(
            kind, std::string(m_name) + ": byte " + std::to_string(offset) + ": " + what);
    }

    std::span<const std::uint8_t> m_bytes;
    std::string_view m_name;
    std::vector<Colour> m_palette;
    std::optional<PendingTable> m_table;
    File m_file;
};

// Closes the descriptor on every way out of read_file. Copying is deleted because two owners would
// close the same number twice.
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
        // A failed open leaves a negative number here, with nothing to close.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::unexpected<io::Error> os_error(const std::string& path, std::string_view what)
{
    // Saved first, since building the message may change errno.
    const int error = errno;
    return io::fail(quorvane_base::kind_from_errno(error),
        "cannot " + std::string(what) + " " + path + ": " + std::strerror(error));
}

}

std::string_view describe(Format format)
{
    switch (format) {
    case Format::Indexed3D:
        return "3-D indexed frame";
    case Format::Indexed2D:
        return "2-D indexed frame";
    case Format::Palette:
        return "palette";
    case Format::ColourTable:
        return "colour table";
    case Format::TrueColour3D:
        return "3-D true-colour frame";
    case Format::TrueColour2D:
        return "2-D true-colour frame";
    }
    return "section";
}

// Blanking clears the colour but keeps the position, so the beam still travels there unlit.
// Intensity follows the brightest channel: red 255, green 128, blue 0 gives i 65535, r 65535, g
// 32896 and b 0.
DacPoint to_dac_point(std::int16_t x, std::int16_t y, Colour colour, bool blanked)
{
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
    return Reader(bytes, name).read();
}

io::Result<File> read_file(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return os_error(path, "open");
    // Asks about the open descriptor and not the path, so the answer is about the very file that
    // will be read.
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return os_error(path, "read");
    if (S_ISDIR(info.st_mode))
        return io::fail(io::ErrorKind::InvalidInput, "cannot read " + path + ": Is a directory");
    // Refuses an oversized regular file before reading any of it. For pipes the size says nothing,
    // so the loop below keeps its own count.
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > MAX_FILE_SIZE) {
        return io::fail(io::ErrorKind::InvalidData,
            path + ": " + std::to_string(info.st_size) + " bytes, more than the "
                + std::to_string(MAX_FILE_SIZE) + " this reader takes");
    }

    // Read to the end rather than trusting the size, which pipes and some files do not report.
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    for (;;) {
        // Keeps at least 65536 bytes free before each read, which also means that a result of 0
        // can only be the end of the input. Doubling keeps the number of copies small for large
        // files.
        if (bytes.size() - used < 65536)
            bytes.resize(std::max<std::size_t>(bytes.size() * 2, 65536));
        const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            // A signal arrived before any data did; nothing is lost, so the read is simply
            // repeated.
            if (errno == EINTR)
                continue;
            return os_error(path, "read");
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
        // Bounds the memory used for input whose size was not known beforehand, or that grew since
        // it was checked.
        if (used > MAX_FILE_SIZE) {
            return io::fail(io::ErrorKind::InvalidData,
                path + ": more than the " + std::to_string(MAX_FILE_SIZE)
                    + " bytes this reader takes");
        }
    }
    // Drops the unused tail, whose zero bytes would otherwise be parsed as a further section and
    // refused.
    bytes.resize(used);
    // This is the parser above; the system call is written with a leading :: to tell them apart.
    return read(bytes, path);
}

}
