// The template set file: a 256-byte header (signature, then zero bytes), a
// 32-bit template count and one record per template, all little-endian
// without padding. A record holds the value, the two resolutions, the ink
// density, the name, and for the rows and then the columns the three stored
// moments (10-byte extended values) and the reduced and full-resolution
// profiles, each profile preceded by its byte count. The reversed profiles
// and their moments are not stored; loading rebuilds them.
//
// Saving goes through the platform's whole-file save (file_save.h), which
// never puts a previous plain file at risk and never changes what the name
// stands for (a link, a device, a file with other hard links). Where it
// writes over a file, the signature goes last: a save cut off part-way
// leaves a file that the signature check refuses. Loading
// trusts no count: every count and byte count is checked against the bytes
// the file still holds before anything is allocated for it, so a truncated
// or lying file fails with a clear error.
#include <cstring>
#include <memory>

#include "identification/form_identifier.h"
#include "platform/checked.h"
#include "platform/extended.h"
#include "platform/file_save.h"
#include "platform/floating_point.h"

namespace kavrin {
namespace {

constexpr char kSetFileSignature[] = "Quorvellian Forms Set File 1.0\r\n";
constexpr int64_t kSignatureLength = 32;
static_assert(sizeof(kSetFileSignature) - 1 == kSignatureLength);
constexpr int64_t kHeaderSize = 256;
// The fixed part of a record: value, resolutions, ink density, the name's
// length, two moment records and four byte counts.
constexpr int64_t kMinRecordSize = 100;

[[noreturn]] void RaiseDamaged() { RaiseError(kDamagedSetFile); }

template <typename T>
void WriteValue(TStream& s, T v) {
    s.WriteBuffer(&v, sizeof v);
}

template <typename T>
T ReadValue(TStream& s) {
    T v{};
    s.ReadBuffer(&v, sizeof v);
    return v;
}

int64_t BytesLeft(TStream& s) { return s.GetSize() - s.GetPosition(); }

void WriteMoments(TStream& s, const TProfileMoments& m) {
    WriteExtended(s, m.Variance);
    WriteExtended(s, m.Moment3);
    WriteExtended(s, m.Moment4);
}

void ReadMoments(TStream& s, TProfileMoments& m) {
    m.Variance = ReadExtended(s);
    m.Moment3 = ReadExtended(s);
    m.Moment4 = ReadExtended(s);
}

// Byte count, then the block's bytes; an empty slot writes a count of 0.
void WriteProfile(TStream& s, const GlobalBlock& block) {
    const size_t size = block ? ::GlobalSize(block.get()) : 0;
    WriteValue<uint32_t>(s, CheckedCast<uint32_t>(size));
    if (size == 0) return;
    GlobalLockGuard lock(block.get());
    s.WriteBuffer(lock.data(), static_cast<int64_t>(size));
}

// Reads a byte count and that many bytes into a new block of exactly that
// size, so a count that is no multiple of 8 is kept and written back as it
// came.
void ReadProfile(TStream& s, GlobalBlock& slot) {
    const uint32_t size = ReadValue<uint32_t>(s);
    if (int64_t{size} > BytesLeft(s)) RaiseDamaged();
    GlobalBlock block(::GlobalAlloc(GHND, size));
    if (!block) RaiseLastOSError();
    if (size > 0) {
        GlobalLockGuard lock(block.get());
        s.ReadBuffer(lock.data(), size);
    }
    slot = std::move(block);
}

}  // namespace

void TFormInfo::SaveToStream(TStream& stream) const {
    WriteValue<int32_t>(stream, FValue);
    WriteValue<int32_t>(stream, FXResolution);
    WriteValue<int32_t>(stream, FYResolution);
    WriteValue<double>(stream, FInkDensity);
    WriteValue<int32_t>(stream, CheckedCast<int32_t>(FName.size()));
    stream.WriteBuffer(FName.data(), static_cast<int64_t>(FName.size()));
    WriteMoments(stream, FRowMoments);
    WriteProfile(stream, FRowProfile);
    WriteProfile(stream, FFullRowProfile);
    WriteMoments(stream, FColumnMoments);
    WriteProfile(stream, FColumnProfile);
    WriteProfile(stream, FFullColumnProfile);
}

void TFormInfo::LoadFromStream(TStream& stream) {
    Clear();
    FValue = ReadValue<int32_t>(stream);
    FXResolution = ReadValue<int32_t>(stream);
    FYResolution = ReadValue<int32_t>(stream);
    FInkDensity = ReadValue<double>(stream);
    const int32_t nameLength = ReadValue<int32_t>(stream);
    if (nameLength < 0 || nameLength > BytesLeft(stream)) RaiseDamaged();
    std::string name(static_cast<size_t>(nameLength), '\0');
    stream.ReadBuffer(name.data(), nameLength);
    FName = std::move(name);
    ReadMoments(stream, FRowMoments);
    ReadProfile(stream, FRowProfile);
    ReadProfile(stream, FFullRowProfile);
    ReadMoments(stream, FColumnMoments);
    ReadProfile(stream, FColumnProfile);
    ReadProfile(stream, FFullColumnProfile);
    // The stored moments are taken as they are; the reversed ones are
    // derived again.
    BuildReversedProfiles();
    ProfileMoments(FRowProfileReversed.get(), FRowMomentsReversed);
    ProfileMoments(FColumnProfileReversed.get(), FColumnMomentsReversed);
}

void TFormIdentifier::SaveToStream(TStream& stream) const {
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kSetFileSignature, kSignatureLength);
    stream.WriteBuffer(header, kHeaderSize);
    WriteValue<uint32_t>(stream, static_cast<uint32_t>(GetTemplateCount()));
    for (int32_t i = 0; i < GetTemplateCount(); ++i) GetTemplate(i).SaveToStream(stream);
}

void TFormIdentifier::SaveToFile(const std::string& fileName) const {
    SaveFile(fileName, [this](TStream& stream) { SaveToStream(stream); }, kSignatureLength);
}

void TFormIdentifier::LoadFromStream(TStream& stream) {
    ClearTemplates();
    ClearResults();

    // The text up to the first zero byte must be exactly the signature; the
    // rest of the header is not looked at.
    uint8_t header[kHeaderSize] = {};
    const int64_t got = stream.Read(header, kHeaderSize);
    if (got <= kSignatureLength || std::memcmp(header, kSetFileSignature, kSignatureLength) != 0 ||
        header[kSignatureLength] != 0)
        RaiseError("Invalid Form Set File Signature!");
    if (got < kHeaderSize) RaiseDamaged();

    const uint32_t count = ReadValue<uint32_t>(stream);
    if (int64_t{count} > BytesLeft(stream) / kMinRecordSize) RaiseDamaged();
    for (uint32_t i = 0; i < count; ++i) {
        FTemplates.Add(std::make_unique<TFormInfo>());
        try {
            FTemplates.Get(FTemplates.Count() - 1).LoadFromStream(stream);
            // Under a host that traps floating-point exceptions the load
            // stops at the record whose moments raised one.
            RaiseOnHostTrap();
        } catch (...) {
            // A record that cannot be read whole is not kept: a template
            // without its profiles could only make every later
            // identification fail.
            FTemplates.Delete(FTemplates.Count() - 1);
            throw;
        }
    }
}

void TFormIdentifier::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

}  // namespace kavrin
