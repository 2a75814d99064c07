// The version banner; the build fills in who, where, with what and when.
#include <zuvex/start.h>

const char zuvex_banner[] = "Zuvex version " ZUVEX_RELEASE " (" ZUVEX_COMPILE_BY "@" ZUVEX_COMPILE_HOST
	") (" ZUVEX_COMPILER ") #1 PREEMPT " ZUVEX_BUILD_DATE "\n";
