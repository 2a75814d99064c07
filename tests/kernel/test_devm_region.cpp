// I/O regions as managed resources: detaching the device releases what it
// still holds; releasing one by hand drops its record; a refused claim
// leaves none; releasing one it never claimed warns.
#include <zuvex/device.h>
#include <zuvex/ioport.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

// Port ranges nothing on the test machine claims.
constexpr u32 PORTS_A = 0x2e0, PORTS_B = 0x2e8, LEN = 8;

bool claimed(u32 start, const char* name)
{
	for (resource* r = ioport_resource.child; r; r = r->sibling)
		if (r->start == start && !strcmp(r->name, name))
			return true;
	return false;
}

void devm_regions_go_with_the_device(ktest_ctx* t)
{
	device d{};
	d.release = [](device*) {};
	device_initialize(&d);
	KT_ASSERT(t, __devm_request_region(&d, &ioport_resource, PORTS_A, LEN, "ktest-devm-a"));
	KT_ASSERT(t, __devm_request_region(&d, &ioport_resource, PORTS_B, LEN, "ktest-devm-b"));
	KT_EXPECT(t, claimed(PORTS_A, "ktest-devm-a"));
	KT_EXPECT(t, claimed(PORTS_B, "ktest-devm-b"));
	// Busy: refused, and no record for it.
	KT_EXPECT(t, !__devm_request_region(&d, &ioport_resource, PORTS_A, LEN, "ktest-devm-c"));
	__devm_release_region(&d, &ioport_resource, PORTS_B, LEN);
	KT_EXPECT(t, !claimed(PORTS_B, "ktest-devm-b"));
	// Only A's record is left, and the detach releases it.
	KT_EXPECT_EQ(t, devres_unwind_device(&d), 1);
	KT_EXPECT(t, !claimed(PORTS_A, "ktest-devm-a"));
	put_device(&d);
}

void devm_release_of_unrecorded_region_warns(ktest_ctx* t)
{
	device d{};
	d.release = [](device*) {};
	device_initialize(&d);
	KT_ASSERT(t, request_region(PORTS_A, LEN, "ktest-plain"));
	{
		log_capture log;
		ktest_expected_reports expected;
		__devm_release_region(&d, &ioport_resource, PORTS_A, LEN);
		KT_EXPECT(t, strstr(log.text(), "WARNING") != nullptr);
	}
	KT_EXPECT(t, !claimed(PORTS_A, "ktest-plain"));
	put_device(&d);
}

} // namespace

KTEST_SUITE(devm_region, KTEST_CASE(devm_regions_go_with_the_device), KTEST_CASE(devm_release_of_unrecorded_region_warns));
