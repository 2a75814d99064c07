// Rate limiting of messages: at most `burst` per `interval` jiffies.
#pragma once

struct rate_limit_record {
	int interval;           // jiffies; 0 disables limiting
	int burst;
	int printed;
	int missed;
	unsigned long begin;    // jiffies at which the interval began, 0 = not started
};

// 1 lets the message through, 0 suppresses it.
int __ratelimit(rate_limit_record* rs);
