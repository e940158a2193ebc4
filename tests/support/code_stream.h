// GIF LZW code streams by hand, for the tests: one packer and one unpacker
// of codes (least significant bit first), and the table a reader keeps, as
// far as code widths go, so that a test writes or reads codes at the widths
// a reader expects without counting them itself.
#ifndef QKGIF_TESTS_SUPPORT_CODE_STREAM_H
#define QKGIF_TESTS_SUPPORT_CODE_STREAM_H

#include <cstdint>
#include <utility>
#include <vector>

namespace qk::test {

using Bytes = std::vector<uint8_t>;

// The width rule: codes are read with `width` bits while the table's next
// free entry is below widthEnds[width]; once it reaches that, they are read
// with one bit more.  At 12 bits the table is full (4096 entries) and the
// width grows no further.
inline constexpr uint32_t widthEnds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
inline constexpr int widestCode = 12;
inline constexpr uint32_t tableEntries = 4096;

// Packs codes of any width up to 32 bits into bytes.
class CodePacker {
public:
    CodePacker &put(uint32_t code, int width)
    {
        for (int i = 0; i < width; ++i, ++bitCount_) {
            if (bitCount_ % 8 == 0)
                bytes_.push_back(0);
            if ((code >> i) & 1u)
                bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << (bitCount_ % 8)));
        }
        return *this;
    }
    [[nodiscard]] const Bytes &bytes() const { return bytes_; }

private:
    Bytes bytes_;
    uint64_t bitCount_ = 0;
};

// Reads codes back from bytes.
class CodeUnpacker {
public:
    explicit CodeUnpacker(const Bytes &bytes) : bytes_(bytes) {}
    // False when fewer than width bits remain.
    bool get(int width, uint32_t &code)
    {
        if (bitPos_ + static_cast<uint64_t>(width) > bytes_.size() * 8)
            return false;
        code = 0;
        for (int i = 0; i < width; ++i, ++bitPos_)
            code |= uint32_t((bytes_[bitPos_ / 8] >> (bitPos_ % 8)) & 1u) << i;
        return true;
    }

private:
    const Bytes &bytes_;
    uint64_t bitPos_ = 0;
};

using CodeList = std::vector<std::pair<uint32_t, int>>;

// A code stream of (code, width) pairs, each at the width given.
inline Bytes packCodes(const CodeList &codes)
{
    CodePacker packer;
    for (auto [code, width] : codes)
        packer.put(code, width);
    return packer.bytes();
}

// What a reader's table says about widths, for code sizes 2 to 11: it starts
// as after a clear code.
class CodeTable {
public:
    explicit CodeTable(int codeSize) : codeSize_(codeSize) { reset(); }

    [[nodiscard]] uint32_t clearCode() const { return 1u << codeSize_; }
    [[nodiscard]] uint32_t endCode() const { return clearCode() + 1; }
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] uint32_t nextEntry() const { return nextEntry_; }

    // Steps past one code as a reader does: the clear code empties the
    // table, the first code after it adds no entry, the end code adds none,
    // and every other code adds one until the table is full.
    void step(uint32_t code)
    {
        if (code == clearCode()) {
            reset();
        } else if (afterClear_) {
            afterClear_ = false;
        } else if (code != endCode() && nextEntry_ < tableEntries) {
            ++nextEntry_;
            if (nextEntry_ == widthEnds[width_] && width_ < widestCode)
                ++width_;
        }
    }

private:
    void reset()
    {
        width_ = codeSize_ + 1;
        nextEntry_ = clearCode() + 2;
        afterClear_ = true;
    }

    int codeSize_;
    int width_ = 0;
    uint32_t nextEntry_ = 0;
    bool afterClear_ = true;
};

// A code stream written code by code, each at the width a reader expects.
class CodeStreamWriter {
public:
    explicit CodeStreamWriter(int codeSize) : table_(codeSize) {}

    CodeStreamWriter &code(uint32_t code)
    {
        packer_.put(code, table_.width());
        table_.step(code);
        return *this;
    }
    CodeStreamWriter &clear() { return code(table_.clearCode()); }
    CodeStreamWriter &end() { return code(table_.endCode()); }

    [[nodiscard]] const CodeTable &table() const { return table_; }
    [[nodiscard]] const Bytes &bytes() const { return packer_.bytes(); }

private:
    CodeTable table_;
    CodePacker packer_;
};

// A code stream read code by code, each at the width a reader expects.
class CodeStreamReader {
public:
    CodeStreamReader(const Bytes &bytes, int codeSize) : unpacker_(bytes), table_(codeSize) {}

    // False when too few bits remain for the next code.
    bool next(uint32_t &code)
    {
        if (!unpacker_.get(table_.width(), code))
            return false;
        table_.step(code);
        return true;
    }
    [[nodiscard]] const CodeTable &table() const { return table_; }

private:
    CodeUnpacker unpacker_;
    CodeTable table_;
};

} // namespace qk::test

#endif
