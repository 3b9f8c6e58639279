/*
 * TStream helpers built only on the Read, Write and Seek primitives, plus an in-memory stream
 * whose position may lie past its end: reads there return nothing, writes grow the vector. Loading
 * and saving open a TFileStream with its sharing rules.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/error.h"

namespace kavrin {

int64_t TStream::GetSize() {
    // Restores the caller's position, relying on Seek returning the new position.
    const int64_t pos = Seek(0, SeekOrigin::Current);
    const int64_t size = Seek(0, SeekOrigin::End);
    Seek(pos, SeekOrigin::Beginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    // A zero count never calls Read, so it succeeds even at end of stream; a negative count
    // raises.
    if (count < 0 || (count != 0 && Read(buffer, count) != count)) RaiseError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count < 0 || (count != 0 && Write(buffer, count) != count)) RaiseError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    // Zero means the whole source from its start, whatever its current position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    // At most 1 MiB plus one per pass; count 3 gives a 4-byte buffer and a single pass.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)) + 1);
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

TMemoryStream::TMemoryStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || pos_ >= data_.size()) return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const size_t end = pos_ + static_cast<size_t>(count);
    // A write past the end zero-fills the gap, since resize value-initializes.
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = origin == SeekOrigin::Beginning ? 0
                   : origin == SeekOrigin::Current ? static_cast<int64_t>(pos_)
                                                   : static_cast<int64_t>(data_.size());
    int64_t np;
    // Positions past the end are allowed; only overflow or negative results raise.
    if (__builtin_add_overflow(base, offset, &np) || np < 0) RaiseError("Stream seek error");
    pos_ = static_cast<size_t>(np);
    return np;
}

void TMemoryStream::LoadFromStream(TStream& s) {
    s.SetPosition(0);
    const int64_t n = s.GetSize();
    data_.assign(static_cast<size_t>(n), 0);
    s.ReadBuffer(data_.data(), n);
    pos_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    // Deny-write admits other readers but keeps writers out while the file is copied.
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream f(fileName, fmCreate);
    f.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
}

}  // namespace kavrin
