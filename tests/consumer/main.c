/* An outside program built against the installed package. */
#include <stdio.h>

#include <kavrin.h>

int main(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) return 1;
    int n = KAVRIN_Count(s);
    KAVRIN_Done(s);
    printf("templates: %d\n", n);
    return n == 0 ? 0 : 1;
}
