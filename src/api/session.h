// TKavrinSession: what one KAVRIN_Init hands out. Everything a session holds
// lives in its template set. Live sessions are kept in a registry so an
// export given a handle that KAVRIN_Init did not return, or that
// KAVRIN_Done already freed, fails instead of touching freed memory.
#pragma once

#include <memory>

#include "identification/form_identifier.h"

namespace kavrin {

class TKavrinSession {
public:
    TKavrinSession() : FIdentifier(std::make_unique<TFormIdentifier>()) {}
    TFormIdentifier& Identifier() { return *FIdentifier; }

private:
    std::unique_ptr<TFormIdentifier> FIdentifier;
};

// A new registered session.
TKavrinSession* CreateSession();
// Frees a registered session; anything else is ignored. Returns whether it
// was one.
bool DestroySession(void* handle);
// The session behind a handle; raises for null, unknown or freed handles.
TKavrinSession& SessionFromHandle(void* handle);

}  // namespace kavrin
