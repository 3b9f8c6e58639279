/* A host in C: makes a template set from image files and tells which
 * template a page shows.
 *
 *   identify_c PAGE TEMPLATE...
 *
 * Each TEMPLATE file becomes a template named after the file. */
#include <stdio.h>
#include <stdlib.h>

#include <kavrin.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PAGE TEMPLATE...\n", argv[0]);
        return 2;
    }
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) return 1;
    int rc = 1;
    for (int i = 2; i < argc; ++i) {
        /* KAVRIN_AddFile returns the new template's position (0 first). */
        if (KAVRIN_AddFile(s, argv[i], 0, argv[i], i - 2) < 0) {
            fprintf(stderr, "cannot make a template from %s\n", argv[i]);
            goto done;
        }
    }
    /* Allow rotation, no offsets or scale. */
    int32_t found = KAVRIN_ProcessFile(s, argv[1], 0, 1, 0, 0);
    if (found < 0) {
        fprintf(stderr, "cannot identify %s\n", argv[1]);
        goto done;
    }
    if (found == 0) {
        printf("no template matches\n");
        rc = 0;
        goto done;
    }
    int32_t index = 0, confidence = 0, orientation = 0, skew = 0;
    KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &index);
    KAVRIN_GetResult(s, KAVRIN_rmConfidence, &confidence);
    KAVRIN_GetResult(s, KAVRIN_rmOrientation, &orientation);
    KAVRIN_GetResult(s, KAVRIN_rmSkew, &skew);
    /* The name: its length first, then a buffer one byte longer. */
    int32_t length = KAVRIN_GetTemplateInfo(s, index, NULL, NULL);
    char* name = length < 0 ? NULL : malloc((size_t)length + 1);
    int32_t value = 0;
    if (!name || KAVRIN_GetTemplateInfo(s, index, name, &value) < 0) {
        free(name);
        goto done;
    }
    printf("template %d: %s (value %d), confidence %.2f, orientation %d, skew %.2f degrees\n", (int)index, name,
           (int)value, confidence / 100.0, (int)orientation, skew / 100.0);
    free(name);
    rc = 0;
done:
    KAVRIN_Done(s);
    return rc;
}
