// Saves a set of COUNT templates (many_templates.h, ENTRIES per profile
// unit) to TARGET, for tests that run a save in a program of its own (under
// a write-fault shim). Exits with 0 when the save succeeds; otherwise prints
// the message and exits with 1.
#include <cstdio>
#include <cstdlib>

#include "identification/many_templates.h"
#include "platform/error.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s COUNT ENTRIES TARGET\n", argv[0]);
        return 2;
    }
    kavrin::TFormIdentifier set;
    kavrin::test::AddTemplates(set, std::atoi(argv[1]), static_cast<size_t>(std::atoi(argv[2])));
    try {
        set.SaveToFile(argv[3]);
    } catch (const kavrin::EKavrin& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    return 0;
}
