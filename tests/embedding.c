/* A program that embeds the interpreter, as applications do: it starts the
 * interpreter, runs the Python code given as its second argument, and
 * finalizes the interpreter again, as many times as its first argument
 * says.  Exits with 1 when the code raised, 2 when finalizing failed. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    for (int round = 1; round <= rounds; ++round) {
        Py_InitializeEx(0);
        if (PyRun_SimpleString(argv[2]) != 0) {
            fprintf(stderr, "round %d raised\n", round);
            return 1;
        }
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d: finalizing failed\n", round);
            return 2;
        }
        printf("round %d done\n", round);
        fflush(stdout);
    }
    return 0;
}
