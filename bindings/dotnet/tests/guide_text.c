/* The hosts guide's Linux program with its main renamed, so that its
 * PrintText can be run on the shared text cases: each line of standard
 * input is a text in hexadecimal digits, printed on a line of its own.
 * GUIDE_PROGRAM is the program as extracted from the guide. */
#define main GuideMain
#include GUIDE_PROGRAM
#undef main

int main(void)
{
    char line[1024];
    while (fgets(line, sizeof line, stdin) != NULL) {
        char text[sizeof line / 2 + 1];
        size_t n = 0;
        unsigned byte;
        for (const char *p = line; n + 1 < sizeof text && sscanf(p, "%2x", &byte) == 1; p += 2)
            text[n++] = (char)byte;
        text[n] = '\0';
        PrintText(text);
        putchar('\n');
    }
    return 0;
}
