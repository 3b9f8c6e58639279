// The thirteen exported functions. Each is a thin frame: it copies its
// string arguments, wraps a caller's image in a non-owning TDIB where one is
// passed, calls the session's template set, and turns every failure into
// its error return (-1, or a null session for KAVRIN_Init). Nothing but
// that value reaches the host.
//
// The work runs inside a FloatingPointFrame (platform/floating_point.h):
// with every exception masked, and the host's floating-point environment
// loaded back unchanged on every path. An exception that the host's own
// settings would have trapped is a failure like any other. The flags are
// tested once the work is done, and before that wherever the work commits
// something the trap would have prevented: a template joins the set, a
// result is kept, a measure is written to the host, an identification
// starts and drops the previous result.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/session.h"
#include "image/dib.h"
#include "image/readers/load.h"
#include "kavrin.h"
#include "platform/floating_point.h"
#include "platform/rounding.h"

using namespace kavrin;

namespace {

constexpr int32_t kError = -1;
constexpr int32_t kMeasureCount = 14;
constexpr int32_t kMeasureBytes = 4;

std::string CopyString(const char* s) { return s ? std::string(s) : std::string(); }

// Runs body inside the floating-point frame and turns every failure into
// -1, a trapped floating-point exception included.
template <typename Body>
int32_t Frame(Body&& body) noexcept {
    FloatingPointFrame fp;
    try {
        const int32_t result = body();
        RaiseOnHostTrap();
        return result;
    } catch (...) {
        return kError;
    }
}

// A TDIB over a caller's block that never frees or re-allocates it; the
// object's locks are given back when it goes. A null handle gives an empty
// image, which the operations that follow refuse.
std::unique_ptr<TDIB> AttachCallerBlock(HGLOBAL handle) {
    auto dib = std::make_unique<TDIB>();
    dib->SetOwnsHandle(false);  // before attaching, so no failure path frees the block
    dib->AttachHandle(handle);
    return dib;
}

// Value of a measure as KAVRIN_GetResult reports it: hundredths are the
// double multiplied by 100 in extended precision and rounded to even.
int32_t MeasureValue(const TFormIdentified& r, int32_t measure) {
    auto hundredths = [](double v) { return Round32(static_cast<long double>(v) * 100.0L); };
    switch (measure) {
        case KAVRIN_rmTemplateIndex: return r.FTemplateIndex;
        case KAVRIN_rmConfidence: return hundredths(r.FConfidence);
        case KAVRIN_rmOrientation: return r.FOrientation;
        case KAVRIN_rmXOffset: return r.FXOffset;
        case KAVRIN_rmYOffset: return r.FYOffset;
        case KAVRIN_rmXScale: return r.FXScale;
        case KAVRIN_rmYScale: return r.FYScale;
        case KAVRIN_rmSkew: return hundredths(r.FSkew);
        case KAVRIN_rmLeft: return r.FContentRect.Left;
        case KAVRIN_rmTop: return r.FContentRect.Top;
        case KAVRIN_rmRight: return r.FContentRect.Right;
        case KAVRIN_rmBottom: return r.FContentRect.Bottom;
        case KAVRIN_rmXRatio: return hundredths(r.FXRatio);
        case KAVRIN_rmYRatio: return hundredths(r.FYRatio);
        default: return 0;
    }
}

// Adds one template through add(), which appends it once its features are
// computed. One whose features raised a trapped exception is not kept, as
// no failed add is.
template <typename Add>
void AddTemplateChecked(TFormIdentifier& set, Add&& add) {
    add();
    if (TrappedExceptions() != 0) {
        set.DeleteTemplate(set.GetTemplateCount() - 1);
        RaiseOnHostTrap();
    }
}

// Identification of the image in a caller's block (or a block of our own):
// the three flags are stored once the block is attached. A trapped
// exception fails the identification and leaves no result.
int32_t IdentifyBlock(TKavrinSession& session, HGLOBAL handle, int32_t allowRotation, int32_t findOffsets,
                      int32_t findScale) {
    TFormIdentifier& set = session.Identifier();
    std::unique_ptr<TDIB> dib = AttachCallerBlock(handle);
    set.FFindOffsets = findOffsets != 0;
    set.FFindScale = findScale != 0;
    set.FAllowRotation = allowRotation != 0;
    set.Identify(*dib);
    if (TrappedExceptions() != 0) {
        set.ClearResults();
        RaiseOnHostTrap();
    }
    return set.GetResultCount();
}

}  // namespace

extern "C" {

KAVRIN_SESSION KAVRIN_CALL KAVRIN_Init(const char* Reserved1, const char* Reserved2) {
    (void)Reserved1;  // accepted and not used
    (void)Reserved2;
    FloatingPointFrame fp;
    try {
        TKavrinSession* session = CreateSession();
        if (TrappedExceptions() != 0) {
            DestroySession(session);
            return nullptr;
        }
        return session;
    } catch (...) {
        return nullptr;
    }
}

void KAVRIN_CALL KAVRIN_Done(KAVRIN_SESSION Session) {
    FloatingPointFrame fp;
    DestroySession(Session);
}

int32_t KAVRIN_CALL KAVRIN_Clear(KAVRIN_SESSION Session) {
    return Frame([&] {
        SessionFromHandle(Session).Identifier().ClearTemplates();
        return 0;
    });
}

int32_t KAVRIN_CALL KAVRIN_Load(KAVRIN_SESSION Session, const char* FileName) {
    return Frame([&] {
        const std::string name = CopyString(FileName);
        TFormIdentifier& set = SessionFromHandle(Session).Identifier();
        set.LoadFromFile(name);
        return set.GetTemplateCount();
    });
}

int32_t KAVRIN_CALL KAVRIN_Save(KAVRIN_SESSION Session, const char* FileName) {
    return Frame([&] {
        const std::string name = CopyString(FileName);
        TFormIdentifier& set = SessionFromHandle(Session).Identifier();
        set.SaveToFile(name);
        return set.GetTemplateCount();
    });
}

int32_t KAVRIN_CALL KAVRIN_Count(KAVRIN_SESSION Session) {
    return Frame([&] { return SessionFromHandle(Session).Identifier().GetTemplateCount(); });
}

int32_t KAVRIN_CALL KAVRIN_AddFile(KAVRIN_SESSION Session, const char* FileName, int32_t PageIndex,
                                   const char* Name, int32_t Value) {
    return Frame([&] {
        const std::string fileName = CopyString(FileName);
        const std::string name = CopyString(Name);
        TFormIdentifier& set = SessionFromHandle(Session).Identifier();
        AddTemplateChecked(set, [&] { set.AddTemplateFromFile(fileName, PageIndex, name, Value, true); });
        return set.GetTemplateCount() - 1;
    });
}

int32_t KAVRIN_CALL KAVRIN_AddImage(KAVRIN_SESSION Session, HGLOBAL DIBHandle, const char* Name, int32_t Value) {
    return Frame([&] {
        const std::string name = CopyString(Name);
        TFormIdentifier& set = SessionFromHandle(Session).Identifier();
        std::unique_ptr<TDIB> dib = AttachCallerBlock(DIBHandle);
        AddTemplateChecked(set, [&] { set.AddTemplate(*dib, name, Value, true); });
        return set.GetTemplateCount();
    });
}

int32_t KAVRIN_CALL KAVRIN_Delete(KAVRIN_SESSION Session, int32_t Index) {
    return Frame([&] {
        TFormIdentifier& set = SessionFromHandle(Session).Identifier();
        set.DeleteTemplate(Index);
        return set.GetTemplateCount();
    });
}

int32_t KAVRIN_CALL KAVRIN_GetTemplateInfo(KAVRIN_SESSION Session, int32_t Index, char* NameBuffer,
                                           int32_t* PValue) {
    return Frame([&] {
        const TFormInfo& t = SessionFromHandle(Session).Identifier().GetTemplate(Index);
        // The name up to its first zero byte, then one terminating zero.
        const size_t len = std::strlen(t.FName.c_str());
        if (NameBuffer) {
            std::memcpy(NameBuffer, t.FName.data(), len);
            NameBuffer[len] = '\0';
        }
        if (PValue) *PValue = t.FValue;
        return static_cast<int32_t>(t.FName.size());
    });
}

int32_t KAVRIN_CALL KAVRIN_ProcessImage(KAVRIN_SESSION Session, HGLOBAL DIBHandle, int32_t AllowRotation,
                                        int32_t FindOffsets, int32_t FindScale) {
    return Frame([&] {
        return IdentifyBlock(SessionFromHandle(Session), DIBHandle, AllowRotation, FindOffsets, FindScale);
    });
}

int32_t KAVRIN_CALL KAVRIN_ProcessFile(KAVRIN_SESSION Session, const char* FileName, int32_t PageIndex,
                                       int32_t AllowRotation, int32_t FindOffsets, int32_t FindScale) {
    return Frame([&] {
        const std::string fileName = CopyString(FileName);
        // An invalid session fails before the file is touched.
        TKavrinSession& session = SessionFromHandle(Session);
        TDIB dib;
        kavrin::LoadFromFile(dib, fileName, PageIndex);
        // A load that traps fails before identification starts, so the
        // previous result stays.
        RaiseOnHostTrap();
        return IdentifyBlock(session, dib.GetHandle(), AllowRotation, FindOffsets, FindScale);
    });
}

int32_t KAVRIN_CALL KAVRIN_GetResult(KAVRIN_SESSION Session, int32_t Measure, int32_t* PValue) {
    return Frame([&] {
        if (Measure < 0 || Measure >= kMeasureCount) return 0;
        if (PValue) {
            const TFormIdentified& r = SessionFromHandle(Session).Identifier().GetResult(0);
            const int32_t value = MeasureValue(r, Measure);
            RaiseOnHostTrap();  // a trapped conversion writes nothing
            *PValue = value;
        }
        return kMeasureBytes;
    });
}

}  // extern "C"
