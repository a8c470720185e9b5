#include "install/platform/plist_bytes_linux.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {
namespace {

using Check = PlistBytesCheck;
constexpr size_t npos = std::string_view::npos;

// Bytes that no UTF-8 text holds; libplist's own UTF-16 decoding never writes them either.
constexpr unsigned char kMarkCandidates[] = {0xC0, 0xC1, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
                                             0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

using ByteSet = std::array<bool, 256>;

void Note(std::string_view bytes, ByteSet& seen) {
    for (const char c : bytes) seen[static_cast<unsigned char>(c)] = true;
}

std::optional<char> FreeMark(const ByteSet& seen) {
    for (const unsigned char candidate : kMarkCandidates) {
        if (!seen[candidate]) return static_cast<char>(candidate);
    }
    return std::nullopt;
}

// The nesting of arrays and dictionaries as libplist's XML reader sees it: comments, CDATA
// sections, processing instructions and the document type declaration are skipped as it skips
// them, and any other '<' opens a tag named up to white space, '<' or '>'. Where libplist would
// stop at an error the count may go on; it only ever counts more than libplist reaches.
size_t XmlDepth(std::string_view text) {
    size_t depth = 0;
    size_t deepest = 0;
    const auto past = [&](size_t from, std::string_view end) {
        const size_t found = text.find(end, from);
        return found == npos ? npos : found + end.size();
    };
    size_t i = 0;
    while ((i = text.find('<', i)) != npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i = past(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = past(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = past(i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            const size_t stop = text.find_first_of("[>", i + 2);
            i = stop == npos ? npos : text[stop] == '>' ? stop + 1 : past(stop, "]>");
        } else {
            const bool closing = rest.starts_with("</");
            const size_t name_start = i + (closing ? 2 : 1);
            const size_t name_end = text.find_first_of(" \r\n\t<>", name_start);
            const size_t end = name_end == npos ? npos : text.find_first_of("<>", name_end);
            if (end == npos || text[end] == '<') break;  // libplist stops at a tag without '>'
            const bool empty = text[end - 1] == '/';
            // "<array/>": the slash ends the name, which libplist then drops.
            const size_t name_stop = empty && end - 1 < name_end ? end - 1 : name_end;
            const std::string_view name = text.substr(name_start, name_stop - name_start);
            if (name == "array" || name == "dict") {
                if (closing) {
                    if (depth > 0) --depth;
                } else if (!empty) {
                    deepest = std::max(deepest, ++depth);
                }
            }
            i = end + 1;
        }
    }
    return deepest;
}

PreparedPlist PrepareXml(std::string& data) {
    PreparedPlist prepared;
    if (data.find('\0') != npos) {
        ByteSet seen{};
        Note(data, seen);
        prepared.nul_mark = FreeMark(seen);
        if (!prepared.nul_mark) return {Check::BadEncoding, std::nullopt};
        std::replace(data.begin(), data.end(), '\0', *prepared.nul_mark);
    }
    if (XmlDepth(data) > kMaximumPlistDepth) return {Check::TooDeep, std::nullopt};
    return prepared;
}

uint64_t BigEndian(std::string_view bytes) {
    uint64_t value = 0;
    for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

// The object graph of the binary form ("bplist00", objects, offset table, 32-byte trailer), walked
// from the root as libplist walks it: depth first, every reference anew.
class BinaryPlist {
public:
    explicit BinaryPlist(std::string& data) : data_(data), text_(data) {}

    PreparedPlist Prepare() {
        if (!ReadTrailer()) return {Check::Unreadable, std::nullopt};
        const Check check = Walk();
        if (check != Check::Readable) return {check, std::nullopt};
        PreparedPlist prepared;
        if (nuls_.empty()) return prepared;
        prepared.nul_mark = FreeMark(text_bytes_);
        if (!prepared.nul_mark) return {Check::BadEncoding, std::nullopt};
        for (const size_t at : nuls_) data_[at] = *prepared.nul_mark;
        return prepared;
    }

private:
    struct Object {
        bool container = false;
        size_t references = 0;  // where its references start
        uint64_t count = 0;     // how many (a dictionary's keys, then its values)
    };
    struct Frame {
        uint64_t index;
        Object object;
        uint64_t next = 0;
        uint32_t deepest = 0;  // containers on the longest way down from its references
        uint64_t nodes = 1;    // itself and everything below, as libplist builds it
    };
    static constexpr uint32_t kUnseen = 0;
    static constexpr uint32_t kOpen = UINT32_MAX;

    bool ReadTrailer() {
        constexpr size_t kTrailer = 32;
        if (text_.size() < 8 + kTrailer) return false;
        const std::string_view trailer = text_.substr(text_.size() - kTrailer);
        offset_size_ = static_cast<unsigned char>(trailer[6]);
        reference_size_ = static_cast<unsigned char>(trailer[7]);
        objects_ = BigEndian(trailer.substr(8, 8));
        root_ = BigEndian(trailer.substr(16, 8));
        table_ = BigEndian(trailer.substr(24, 8));
        const uint64_t table_end = text_.size() - kTrailer;
        if (offset_size_ < 1 || offset_size_ > 8 || reference_size_ < 1 || reference_size_ > 8) return false;
        if (table_ < 8 || table_ > table_end || objects_ == 0 || root_ >= objects_) return false;
        return objects_ <= (table_end - table_) / offset_size_;
    }

    // The integer that follows a marker whose low four bits are all set, libplist's way.
    bool ExtendedCount(size_t& at, uint64_t& count) const {
        if (at >= table_) return false;
        const auto marker = static_cast<unsigned char>(text_[at]);
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
        const size_t size = size_t{1} << (marker & 0x0F);
        if (table_ - at - 1 < size) return false;
        count = BigEndian(text_.substr(at + 1, size));
        at += 1 + size;
        return true;
    }

    // What the walk needs of one object: a container's references, an ASCII string's NULs.
    // An object libplist would refuse is read as a leaf: libplist stops there.
    Object Read(uint64_t index) {
        Object object;
        const uint64_t at = BigEndian(text_.substr(table_ + index * offset_size_, offset_size_));
        if (at < 8 || at >= table_) return object;
        const auto marker = static_cast<unsigned char>(text_[at]);
        const unsigned type = marker & 0xF0;
        const bool ascii = type == 0x50;
        if (type != 0xA0 && type != 0xC0 && type != 0xD0 && !ascii) return object;
        size_t start = at + 1;
        uint64_t count = marker & 0x0F;
        if (count == 0x0F && !ExtendedCount(start, count)) return object;
        const uint64_t room = table_ - start;
        if (ascii) {
            if (count > room) return object;
            const std::string_view text = text_.substr(start, count);
            Note(text, text_bytes_);
            for (size_t i = text.find('\0'); i != npos; i = text.find('\0', i + 1)) nuls_.push_back(start + i);
            return object;
        }
        const uint64_t references = type == 0xD0 ? 2 * count : count;
        if (count > room / reference_size_ || references > room / reference_size_) return object;
        return {true, start, references};
    }

    uint64_t Reference(const Frame& frame) const {
        return BigEndian(text_.substr(frame.object.references + frame.next * reference_size_, reference_size_));
    }

    Check Walk() {
        // One entry per object: one more than the containers on its longest way down (itself
        // included), kOpen while it is walked.
        std::vector<uint32_t> depth(objects_, kUnseen);
        std::vector<uint64_t> nodes(objects_, 0);
        const uint64_t maximum_nodes = text_.size();
        std::vector<Frame> path;
        const auto enter = [&](uint64_t index) {
            depth[index] = kOpen;
            path.push_back({index, Read(index)});
            return !path.back().object.container || path.size() <= kMaximumPlistDepth;
        };
        if (!enter(root_)) return Check::TooDeep;
        while (!path.empty()) {
            Frame& top = path.back();
            if (top.next < top.object.count) {
                const uint64_t child = Reference(top);
                ++top.next;
                if (child >= objects_) continue;           // libplist refuses the reference
                if (depth[child] == kOpen) return Check::Unreadable;  // a cycle, which libplist refuses
                if (depth[child] == kUnseen) {
                    if (!enter(child)) return Check::TooDeep;
                    continue;
                }
                // An object met before nests as deep again below this reference.
                if (path.size() + depth[child] - 1 > kMaximumPlistDepth) return Check::TooDeep;
                top.deepest = std::max(top.deepest, depth[child] - 1);
                top.nodes += nodes[child];
                if (top.nodes > maximum_nodes) return Check::TooLarge;
                continue;
            }
            const Frame done = top;
            path.pop_back();
            depth[done.index] = done.deepest + (done.object.container ? 1 : 0) + 1;
            nodes[done.index] = done.nodes;
            if (path.empty()) break;
            Frame& parent = path.back();
            parent.deepest = std::max(parent.deepest, depth[done.index] - 1);
            parent.nodes += done.nodes;
            if (parent.nodes > maximum_nodes) return Check::TooLarge;
        }
        return Check::Readable;
    }

    std::string& data_;
    std::string_view text_;
    size_t offset_size_ = 0;
    size_t reference_size_ = 0;
    uint64_t objects_ = 0;
    uint64_t root_ = 0;
    uint64_t table_ = 0;
    std::vector<size_t> nuls_;
    ByteSet text_bytes_{};
};

}  // namespace

PreparedPlist PreparePlistBytes(std::string& data) {
    if (std::string_view(data).starts_with("bplist00")) return BinaryPlist(data).Prepare();
    return PrepareXml(data);
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
