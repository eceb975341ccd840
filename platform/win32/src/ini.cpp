/*
 * Edits ini files without disturbing what it does not touch, and builds the Windows private
 * profile calls on top. Bytes are decoded by their byte order mark and cut into lines that keep
 * their raw text and line end beside the parsed name and value, so joining them again gives back
 * the same file. Lookups and edits first ask for the line ranges of a section, then work on those
 * lines by index. Reads take no lock and load the file anew on each call; writes go through one
 * read, change and rename cycle held under a folder lock.
 */
#include "win32/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace win32 {

namespace fs = std::filesystem;

namespace {

// Missing and Unreadable are kept apart because Update may create a missing file but must not
// replace one whose contents it could not see.
enum class ReadResult { Read, Missing, Unreadable };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, so it must be copied before that text changes or
// goes away. Carriage returns are not blanks here and stay.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Takes off one matching pair only: "a" in double quotes becomes a, while a lone quote or a pair
// of different quotes stays as it is. The size test keeps a single quote character from matching
// itself.
std::string_view Unquote(std::string_view s)
{
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

// UTF-16 text as UTF-8, only when it converts back to the very same bytes;
// anything else is kept as bytes so that a save cannot change it.
std::optional<std::string> CleanUtf16(std::string_view bytes, bool bigEndian)
{
    // Half a code unit at the end could not be written back, so such a text is not treated as
    // UTF-16.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string wide(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
        // Bytes 41 00 give 0x0041 in little endian, where the second byte is the high one; big
        // endian stores the same unit as 00 41.
        wide[i] = bigEndian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    }
    std::string text = ToUtf8(wide);
    if (ToUtf16(text) != wide) return std::nullopt;
    return text;
}

// The inverse of the decoding above. The byte order mark is not part of the result; Bytes() puts
// it in front.
std::string EncodeUtf16(std::string_view text, bool bigEndian)
{
    std::u16string wide = ToUtf16(text);
    std::string out;
    out.reserve(wide.size() * 2);
    for (char16_t c : wide) {
        char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        if (bigEndian) {
            out += hi;
            out += lo;
        } else {
            out += lo;
            out += hi;
        }
    }
    return out;
}

// Reads a whole file. Only a regular file is read: a folder, a pipe or a
// device at the name is unreadable, and opening never waits for a writer
// at the other end of a pipe. Nothing here throws. `why` gets the reason
// an existing file is unreadable.
ReadResult ReadWhole(const fs::path& path, std::string& bytes, std::string* why = nullptr, mode_t* mode = nullptr,
                     bool noLink = false)
{
    bytes.clear();
    auto unreadable = [&](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return ReadResult::Unreadable;
    };
    // With noLink the open itself refuses a link in the last part of the path, so no separate
    // check can go stale before the file is opened.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noLink ? O_NOFOLLOW : 0));
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is a plain file, so nothing can exist at the
        // name and it counts as missing too.
        if (errno == ENOENT || errno == ENOTDIR) return ReadResult::Missing;
        if (errno == ELOOP && noLink) return unreadable("is a link, and an ini file is never written through one");
        return unreadable(std::string("cannot be read: ") + std::strerror(errno));
    }
    // The type is checked on the open descriptor rather than the path, so the file examined is the
    // one that is read even if the name is given to another file meanwhile.
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno before the message is built.
        int error = errno;
        close(fd);
        return unreadable(std::string("cannot be read: ") + std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return unreadable(S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
    }
    // These are the full mode bits, file type included; the caller masks out what it needs.
    if (mode != nullptr) *mode = st.st_mode;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            // Drops what was read so far, so that a failed read does not hand over half a file.
            bytes.clear();
            return unreadable(std::string("cannot be read: ") + std::strerror(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ReadResult::Read;
}

}  // namespace

// Classifies one line and parses it, leaving raw exactly as given. Both Parse and Set build their
// lines here, so a value that was just set reads back by the same rules as one from disk.
IniFile::Line IniFile::MakeLine(std::string raw, std::string eol)
{
    Line line;
    line.raw = std::move(raw);
    line.eol = std::move(eol);
    std::string_view t = Trim(line.raw);
    // A line longer than kMaxProfileLine gets no name or value and so cannot be found by a lookup,
    // but its raw text is still saved.
    if (t.empty() || line.raw.size() > kMaxProfileLine) {
        line.kind = Kind::Other;
    } else if (t.front() == '[') {
        line.kind = Kind::Section;
        std::string_view inner = t.substr(1);
        // Without a closing bracket find gives npos and the rest of the line becomes the name.
        // Text after the bracket is ignored for the name: "[ a ] x" is section "a".
        size_t close = inner.find(']');
        line.name = std::string(Trim(inner.substr(0, close)));
    } else if (t.front() == ';') {
        // A semicolon starts a comment only at the front of a line; later in the line it belongs
        // to the value.
        line.kind = Kind::Comment;
    } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
        line.kind = Kind::Key;
        line.name = std::string(Trim(t.substr(0, eq)));
        line.value = std::string(Unquote(Trim(t.substr(eq + 1))));
    }
    return line;
}

// Accepts input of whatever kind without failing: what cannot be decoded is kept as bytes, and
// empty input gives an object with no lines.
IniFile IniFile::Parse(std::string_view bytes)
{
    IniFile ini;
    std::string text;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        ini.encoding_ = Encoding::Utf8Bom;
        text = bytes.substr(3);
    } else if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
        bool big = bytes[0] == '\xFE';
        if (std::optional<std::string> decoded = CleanUtf16(bytes.substr(2), big)) {
            ini.encoding_ = big ? Encoding::Utf16Be : Encoding::Utf16Le;
            text = std::move(*decoded);
        } else {
            // The mark stays in the text and encoding_ keeps its initial value, since the decoding
            // did not survive the way back.
            text = bytes;
        }
    } else {
        text = bytes;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // A last line without a newline is stored with an empty end, so that saving does not
            // add one. A text that ends in a newline leaves the loop instead and gets no extra
            // empty line.
            ini.lines_.push_back(MakeLine(text.substr(start), ""));
            break;
        }
        size_t end = nl;
        // The test against start keeps an empty line from looking at the byte before it. The line
        // end is recorded per line, so a file with mixed ends keeps its mix.
        const bool crlf = end > start && text[end - 1] == '\r';
        if (crlf) --end;
        ini.lines_.push_back(MakeLine(text.substr(start, end - start), crlf ? "\r\n" : "\n"));
        start = nl + 1;
    }
    return ini;
}

// A missing file is not an error: it gives an empty object with *exists false. An unreadable one
// gives nullopt with *exists true and the reason in *error.
std::optional<IniFile> IniFile::Read(const fs::path& path, bool* exists, std::string* error)
{
    std::string bytes, why;
    ReadResult result = ReadWhole(path, bytes, &why);
    if (exists != nullptr) *exists = result != ReadResult::Missing;
    if (result == ReadResult::Unreadable) {
        if (error != nullptr) *error = path.string() + " " + why;
        return std::nullopt;
    }
    return Parse(bytes);
}

// For callers that need no reason: missing and unreadable files both come back as an empty object.
IniFile IniFile::Load(const fs::path& path)
{
    std::optional<IniFile> ini = Read(path);
    return ini ? std::move(*ini) : IniFile();
}

// Joins raw text and line ends and restores the mark and encoding found by Parse. Update compares
// this result with the bytes it read to see whether there is anything to write.
std::string IniFile::Bytes() const
{
    std::string text;
    for (const Line& line : lines_) text += line.raw + line.eol;
    switch (encoding_) {
        case Encoding::Utf8Bom:
            return "\xEF\xBB\xBF" + text;
        case Encoding::Utf16Le:
            return "\xFF\xFE" + EncodeUtf16(text, false);
        case Encoding::Utf16Be:
            return "\xFE\xFF" + EncodeUtf16(text, true);
        case Encoding::Bytes:
            break;
    }
    return text;
}

std::vector<std::pair<size_t, size_t>> IniFile::Sections(std::string_view section) const
{
    std::vector<std::pair<size_t, size_t>> found;
    std::string_view wanted = Trim(section);
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind != Kind::Section || !EqualsNoCase(lines_[i].name, wanted)) continue;
        size_t end = i + 1;
        while (end < lines_.size() && lines_[end].kind != Kind::Section) ++end;
        found.emplace_back(i, end);
    }
    return found;
}

// The first match in file order wins, also across repeated blocks of the section. Names are
// compared without regard to case. A key with nothing after the equals sign gives an empty string,
// which is different from nullopt.
std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const
{
    std::string_view wanted = Trim(key);
    for (auto [begin, end] : Sections(section))
        for (size_t i = begin + 1; i < end; ++i)
            if (lines_[i].kind == Kind::Key && EqualsNoCase(lines_[i].name, wanted)) return lines_[i].value;
    return std::nullopt;
}

bool IniFile::HasSection(std::string_view section) const { return !Sections(section).empty(); }

// Repeated sections are listed once, in order of first appearance and with the spelling used
// there.
std::vector<std::string> IniFile::SectionNames() const
{
    std::vector<std::string> names;
    for (const Line& line : lines_) {
        if (line.kind != Kind::Section) continue;
        bool seen = false;
        for (const std::string& name : names) seen = seen || EqualsNoCase(name, line.name);
        if (!seen) names.push_back(line.name);
    }
    return names;
}

// Gathers keys from all blocks of the section; a name repeated in another case is listed once,
// matching the entry that Get would return.
std::vector<std::string> IniFile::KeyNames(std::string_view section) const
{
    std::vector<std::string> names;
    for (auto [begin, end] : Sections(section))
        for (size_t i = begin + 1; i < end; ++i) {
            if (lines_[i].kind != Kind::Key) continue;
            bool seen = false;
            for (const std::string& name : names) seen = seen || EqualsNoCase(name, lines_[i].name);
            if (!seen) names.push_back(lines_[i].name);
        }
    return names;
}

std::vector<std::string> IniFile::SectionLines(std::string_view section) const
{
    std::vector<std::string> out;
    for (auto [begin, end] : Sections(section))
        for (size_t i = begin + 1; i < end; ++i) {
            // The value is cut from raw rather than taken from the parsed field, so its quotes
            // survive: a line 'k = "v"' is listed as 'k="v"', where Get gives v. Comments and
            // blank lines are left out.
            if (lines_[i].kind == Kind::Key)
                out.push_back(lines_[i].name + "=" + std::string(Trim(lines_[i].raw.substr(lines_[i].raw.find('=') + 1))));
            else if (lines_[i].kind == Kind::Other && !Trim(lines_[i].raw).empty())
                out.emplace_back(Trim(lines_[i].raw));
        }
    return out;
}

// New lines follow the first line end in use in the file; one without any gets the Windows form.
std::string IniFile::NewLineEnd() const
{
    for (const Line& line : lines_)
        if (!line.eol.empty()) return line.eol;
    return "\r\n";
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value)
{
    std::string_view wantedKey = Trim(key);
    auto sections = Sections(section);
    for (auto [begin, end] : sections)
        for (size_t i = begin + 1; i < end; ++i)
            if (lines_[i].kind == Kind::Key && EqualsNoCase(lines_[i].name, wantedKey)) {
                // Keeps the key's spelling and the line end already in the file, and rebuilds the
                // line so that raw, name and value agree. Blanks around the old equals sign go.
                // Later duplicates are left alone, as Get stops at this one.
                lines_[i] = MakeLine(lines_[i].name + "=" + std::string(value), lines_[i].eol);
                return;
            }
    std::string eol = NewLineEnd();
    Line keyLine = MakeLine(std::string(wantedKey) + "=" + std::string(value), eol);
    if (!sections.empty()) {
        auto [begin, end] = sections.front();
        // The new key goes after the last key of the first block, or right below the header if it
        // has none, so blank lines and comments at the end of the block stay behind it. With the
        // header at 3, keys at 4 and 5 and a blank line at 6, it is inserted at 6.
        size_t at = begin + 1;
        for (size_t i = begin + 1; i < end; ++i)
            if (lines_[i].kind == Kind::Key) at = i + 1;
        // If the line before was the unterminated end of the file, it needs an end now or the new
        // key would be glued to it.
        if (lines_[at - 1].eol.empty()) lines_[at - 1].eol = eol;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(keyLine));
        return;
    }
    if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol;
    lines_.push_back(MakeLine("[" + std::string(Trim(section)) + "]", eol));
    lines_.push_back(std::move(keyLine));
}

// Removes all duplicates, not just the first, as otherwise the next one would become visible to
// Get.
bool IniFile::DeleteKey(std::string_view section, std::string_view key)
{
    std::string_view wantedKey = Trim(key);
    bool removed = false;
    auto sections = Sections(section);
    // Goes from the back, so an erase moves only lines already dealt with and the indices in
    // sections stay right. For a block (3, 6) the inner loop visits 5 and then 4, leaving the
    // header at 3 in place.
    for (auto it = sections.rbegin(); it != sections.rend(); ++it)
        for (size_t i = it->second; i-- > it->first + 1;)
            if (lines_[i].kind == Kind::Key && EqualsNoCase(lines_[i].name, wantedKey)) {
                lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
            }
    return removed;
}

// Erases each block of that name from its header to the next one, comments included, last block
// first so the earlier ranges stay valid.
bool IniFile::DeleteSection(std::string_view section)
{
    auto sections = Sections(section);
    for (auto it = sections.rbegin(); it != sections.rend(); ++it)
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(it->first),
                     lines_.begin() + static_cast<std::ptrdiff_t>(it->second));
    return !sections.empty();
}

namespace {

// A descriptor closed however the scope is left, so an exception on the
// way (no memory) never leaves the folder locked for the process's life.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reports an error (a write lost).
    bool Close()
    {
        const int fd = fd_;
        // Cleared before closing, so the destructor does not close the same number again when it
        // may already belong to another file.
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// 64 random bits in hex, from the kernel's generator.
std::string UnforeseeableSuffix()
{
    std::uint64_t bits = 0;
    // When the kernel gives no full result, the process id, a counter and a stack address are
    // mixed instead. The name need not be unique for correctness, since the caller opens it with
    // O_EXCL and tries another if it is taken.
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<std::uint64_t> fallback{0};
        bits = (static_cast<std::uint64_t>(getpid()) << 40) ^ ++fallback ^
               static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
    }
    // Sixteen digits, with leading zeros, and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The temporary file until it is renamed into place.
class TemporaryName {
public:
    explicit TemporaryName(fs::path path) : path_(std::move(path)) {}
    ~TemporaryName()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const fs::path& path() const { return path_; }
    // Gives up ownership, so the destructor removes nothing. Needed after the rename, when the old
    // name is gone, and when the file was not created by this process.
    void Keep() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

// Reads the file, lets change edit it in memory and swaps the result in by rename. Readers, which
// take no lock, thus see the old file or the new one but no half-written state. The lock lasts
// until return, so change must not call Update for the same folder: that would wait for itself.
bool IniFile::Update(const fs::path& path, const std::function<void(IniFile&)>& change, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    std::error_code ec;
    // The file at the name itself: a link planted there is never followed,
    // or the write would land in whatever file it names.
    const fs::path& target = path;
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::is_directory(dir, ec)) return fail("the folder " + dir.string() + " does not exist");

    // Writers of any ini file in this folder take turns.
    Descriptor lock(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.get() < 0) return fail("cannot open the folder " + dir.string() + ": " + std::strerror(errno));
    int rc;
    do {
        rc = flock(lock.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);

    std::string before, unreadable;
    mode_t found = 0;
    // Read after the lock is taken; earlier, a change made by another writer in between would be
    // overwritten.
    const ReadResult read = ReadWhole(target, before, &unreadable, &found, true);
    if (read == ReadResult::Unreadable) return fail(path.string() + " " + unreadable);
    const bool exists = read == ReadResult::Read;
    // A file its owner may not write is not replaced behind its back, as
    // Windows refuses to write a read-only file.
    if (exists && (found & S_IWUSR) == 0) return fail(path.string() + " is read-only");
    IniFile ini = Parse(before);
    change(ini);
    std::string after = ini.Bytes();
    // An unchanged file is not rewritten and keeps its timestamp. A missing one goes on and is
    // created, even with no content.
    if (exists && after == before) return true;

    // The temporary file is made new, under a name no one can foretell, and
    // never through a link: anything already at a name is passed over.
    const mode_t mode = found & 07777;
    std::optional<TemporaryName> temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp.emplace(dir / ("." + target.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                            UnforeseeableSuffix()));
        // A new file gets the usual mode (the process's mask applies), a
        // replacement the mode of the file it replaces.
        fd = open(temp->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd < 0) {
            // Taken before further calls can change errno. Only a name already in use is worth
            // another attempt; other errors would come back with each new name.
            const int why = errno;
            temp->Keep();  // not ours: it was not made
            if (why != EEXIST) return fail("cannot write " + temp->path().string() + ": " + std::strerror(why));
        }
    }
    if (fd < 0) return fail("cannot make a temporary file in " + dir.string());
    // Declared after temp and lock, so on an early return the file is closed first, then its name
    // is removed, and the folder is unlocked last.
    Descriptor file(fd);
    // The mode given to open is narrowed by the process's mask, so the old mode is set explicitly;
    // until then only the owner has access.
    if (exists) fchmod(file.get(), mode);
    size_t written = 0;
    // write may take fewer bytes than asked, so the rest is sent from where it stopped.
    while (written < after.size()) {
        ssize_t n = write(file.get(), after.data() + written, after.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // a file without its contents.
    bool ok = written == after.size() && fsync(file.get()) == 0;
    // Close stands first so that it runs even after a failed write; its own failure also prevents
    // the rename.
    ok = file.Close() && ok;
    if (!ok || rename(temp->path().c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        return fail("cannot replace " + target.string() + ": " + why);
    }
    temp->Keep();
    return true;
}

// Reads a leading number and ignores what follows: "12abc" gives 12, and text without digits gives
// 0. Unsigned arithmetic makes large values wrap instead of overflowing, so "4294967295" comes out
// as -1.
INT ProfileInt(std::string_view value)
{
    std::string_view s = Trim(value);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::uint32_t result = 0;
    // At least one hex digit must follow the prefix; a bare "0x" falls to the decimal branch and
    // gives 0.
    if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && std::isxdigit(static_cast<unsigned char>(s[2]))) {
        for (size_t i = 2; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
            char c = s[i];
            // Setting bit 0x20 turns a capital letter into a small one, so 'F' and 'f' both give
            // 15. "0x1F" is then 1 * 16 + 15 = 31.
            unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
            result = result * 16 + digit;
        }
    } else {
        for (size_t i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            result = result * 10 + static_cast<std::uint32_t>(s[i] - '0');
    }
    if (negative) result = 0u - result;
    return static_cast<INT>(result);
}

// A null name stands for win.ini, and a name without a separator or drive is looked up in the
// Windows folder. An empty name has no path. Names with a separator go to MapPath unchanged.
std::optional<fs::path> ProfilePath(LPCSTR fileName)
{
    std::string name = fileName != nullptr ? fileName : "win.ini";
    if (name.empty()) return std::nullopt;
    if (name.find_first_of("\\/:") == std::string::npos) return MapPath("C:\\WINDOWS\\" + name);
    return MapPath(name);
}

}  // namespace win32

namespace {

// Copies text with a terminating zero into a buffer of `size` characters,
// cutting it to fit; returns the characters copied without the zero.
DWORD CopyString(const std::string& text, LPSTR buffer, DWORD size)
{
    if (buffer == nullptr || size == 0) return 0;
    // One place is kept for the zero: "hello" into a buffer of 4 gives "hel" and returns 3.
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// Copies a list of strings, each ending in a zero, with a second zero at
// the end. When it does not fit, the last string is cut and the list still
// ends in two zeros; the return is then size - 2.
DWORD CopyList(const std::vector<std::string>& items, LPSTR buffer, DWORD size)
{
    if (buffer == nullptr || size == 0) return 0;
    // There is no room for two zeros here, and size - 2 further down would wrap around.
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    std::string all;
    for (const std::string& item : items) {
        all += item;
        all += '\0';
    }
    // The items carry their own zeros, so one more is needed. "ab" and "cde" take 7 characters and
    // fit in 8, returning 7; with size 7, five characters are copied, two zeros follow and the
    // return is 5.
    if (all.size() + 1 <= size) {
        std::memcpy(buffer, all.data(), all.size());
        buffer[all.size()] = '\0';
        // Without items there is no item zero to pair with, so the second one is written here;
        // size is at least 2 at this point.
        if (all.empty()) buffer[1] = '\0';
        return static_cast<DWORD>(all.size());
    }
    std::memcpy(buffer, all.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

// A file that cannot be read (a folder, a pipe, no permission) reads as an
// empty one, as Windows gives the defaults then; the last error tells why.
bool LoadProfile(LPCSTR fileName, win32::IniFile& ini)
{
    std::optional<std::filesystem::path> path = win32::ProfilePath(fileName);
    if (!path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    bool exists = false;
    std::optional<win32::IniFile> read = win32::IniFile::Read(*path, &exists);
    if (!read) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    ini = std::move(*read);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool HasLineBreak(LPCSTR text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

// A null section lists the section names and a null key lists the keys of the section, tested in
// that order. Otherwise a key that is present wins even when its value is empty; the default is
// for a missing key, and loses its trailing spaces.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName)
{
    win32::IniFile ini;
    LoadProfile(fileName, ini);
    if (section == nullptr) return CopyList(ini.SectionNames(), buffer, size);
    if (key == nullptr) return CopyList(ini.KeyNames(section), buffer, size);
    if (std::optional<std::string> value = ini.Get(section, key)) return CopyString(*value, buffer, size);
    std::string fallback = defaultValue != nullptr ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    return CopyString(fallback, buffer, size);
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName)
{
    if (section == nullptr || key == nullptr) return static_cast<UINT>(defaultValue);
    win32::IniFile ini;
    LoadProfile(fileName, ini);
    std::optional<std::string> value = ini.Get(section, key);
    // Unlike the string call, an empty value counts as missing here. A value that is present but
    // not a number gives 0, not the default.
    if (!value || value->empty()) return static_cast<UINT>(defaultValue);
    return static_cast<UINT>(win32::ProfileInt(*value));
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName)
{
    if (section == nullptr) {
        // All null asks to flush the cache; there is none.
        if (key == nullptr && value == nullptr) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // These characters would change how the written line is parsed again: a line break would start
    // another line, a bracket would end the section name early and an equals sign would move the
    // end of the key. An equals sign in the value does no harm, as the first one splits.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) || std::strchr(section, ']') != nullptr ||
        (key != nullptr && std::strchr(key, '=') != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::filesystem::path> path = win32::ProfilePath(fileName);
    if (!path) {
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    std::string error;
    bool ok = win32::IniFile::Update(
        *path,
        [&](win32::IniFile& ini) {
            // A null key removes the section whatever value holds, and a null value removes the
            // key. An empty value is not null and is written as "key=".
            if (key == nullptr)
                ini.DeleteSection(section);
            else if (value == nullptr)
                ini.DeleteKey(section, key);
            else
                ini.Set(section, key, value);
        },
        &error);
    if (!ok) {
        // A file that is there but cannot be written is refused access; a
        // missing folder is a path not found.
        std::error_code ec;
        SetLastError(std::filesystem::exists(path->parent_path(), ec) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Lists the entries as "name=value" with quotes kept, unlike the single value calls, which return
// values without them.
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName)
{
    if (section == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    win32::IniFile ini;
    LoadProfile(fileName, ini);
    return CopyList(ini.SectionLines(section), buffer, size);
}

// Gives the same list as GetPrivateProfileStringA with a null section, cut by the same rules when
// the buffer is too small.
DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName)
{
    win32::IniFile ini;
    LoadProfile(fileName, ini);
    return CopyList(ini.SectionNames(), buffer, size);
}
