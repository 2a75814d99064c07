/* Exits with the number given as its first argument (a helper for other tests). */
#include "zrt.h"

int main(int argc, char** argv, char** envp)
{
	return argc > 1 ? (int)z_atol(argv[1]) : 0;
}
