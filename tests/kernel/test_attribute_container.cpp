// Attribute containers and transport classes over platform devices: class
// devices named after the matched device, one per matching container, a
// busy container refusing to go, and anonymous classes with only steps.
#include <zuvex/attribute_container.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/platform_device.h>
#include <zuvex/string.h>
#include <zuvex/transport_class.h>

namespace {

int match_kt(attribute_container*, device* dev) { return !strncmp(dev_name(dev), "kt_attrc", 8); }

ssize_t speed_show(device*, device_attr_file*, char* buf) { return scnprintf(buf, 4096, "fast\n"); }
device_attr_file speed_attr = { { "speed", nullptr, 0444 }, speed_show, nullptr };
device_attr_file* speed_attrs[] = { &speed_attr, nullptr };

int setups, configures, removes, nulls;
int count_setup(transport_container*, device*, device* cd)
{
	setups++;
	nulls += !cd;
	return 0;
}
int count_configure(transport_container*, device*, device* cd)
{
	configures++;
	nulls += !cd;
	return 0;
}
int count_remove(transport_container*, device*, device*)
{
	removes++;
	return 0;
}

void test_two_transport_classes_give_two_class_devices(ktest_ctx* t)
{
	transport_class ta = { { .name = "kt_trans_a" }, count_setup, count_configure, count_remove };
	transport_class tb = { { .name = "kt_trans_b" }, nullptr, nullptr, nullptr };
	transport_container ca{}, cb{};
	ca.ac = { {}, {}, &ta.cls, nullptr, speed_attrs, match_kt, 0 };
	cb.ac = { {}, {}, &tb.cls, nullptr, speed_attrs, match_kt, 0 };
	KT_ASSERT_EQ(t, transport_class_register(&ta), 0);
	KT_ASSERT_EQ(t, transport_class_register(&tb), 0);
	KT_ASSERT_EQ(t, attribute_container_register(&ca.ac), 0);
	KT_ASSERT_EQ(t, attribute_container_register(&cb.ac), 0);
	platform_device* pd = platform_device_register_simple("kt_attrc", 7, nullptr, 0);
	platform_device* other = platform_device_register_simple("kt_other", 1, nullptr, 0);
	KT_ASSERT(t, !IS_ERR(pd) && !IS_ERR(other));
	setups = configures = removes = nulls = 0;
	platform_device* both[] = { pd, other };
	for (platform_device* p : both) {
		transport_setup_device(&p->dev);
		transport_add_device(&p->dev);
		transport_configure_device(&p->dev);
	}
	KT_EXPECT_EQ(t, setups, 1);
	KT_EXPECT_EQ(t, configures, 1);
	KT_EXPECT_EQ(t, nulls, 0);
	device* a = attribute_container_find_class_device(&ca.ac, &pd->dev);
	device* b = attribute_container_find_class_device(&cb.ac, &pd->dev);
	KT_ASSERT(t, a && b && a != b);
	KT_EXPECT(t, !strcmp(dev_name(a), dev_name(&pd->dev)) && !strcmp(dev_name(b), dev_name(&pd->dev)));
	KT_EXPECT(t, attribute_container_classdev_to_container(a) == &ca.ac);
	KT_EXPECT(t, a->parent == &pd->dev && a->cls == &ta.cls);
	KT_EXPECT(t, !attribute_container_find_class_device(&ca.ac, &other->dev));
	// A container with an entry stays registered.
	KT_EXPECT_EQ(t, attribute_container_unregister(&ca.ac), -EBUSY);

	for (platform_device* p : both) {
		transport_remove_device(&p->dev);
		transport_destroy_device(&p->dev);
	}
	KT_EXPECT_EQ(t, removes, 1);
	KT_EXPECT(t, !attribute_container_find_class_device(&ca.ac, &pd->dev));
	KT_EXPECT_EQ(t, attribute_container_unregister(&ca.ac), 0);
	KT_EXPECT_EQ(t, attribute_container_unregister(&cb.ac), 0);
	platform_device_unregister(pd);
	platform_device_unregister(other);
	transport_class_unregister(&ta);
	transport_class_unregister(&tb);
}

void test_anonymous_class_calls_back_without_class_devices(ktest_ctx* t)
{
	anon_transport_class atc{};
	atc.tclass.cls.name = "kt_anon";
	atc.tclass.configure = count_configure;
	atc.container.match = match_kt;
	KT_ASSERT_EQ(t, transport_class_register(&atc.tclass), 0);
	KT_ASSERT_EQ(t, anon_transport_class_register(&atc), 0);
	platform_device* pd = platform_device_register_simple("kt_attrc", 8, nullptr, 0);
	KT_ASSERT(t, !IS_ERR(pd));
	configures = nulls = 0;
	transport_setup_device(&pd->dev);
	transport_add_device(&pd->dev);
	transport_configure_device(&pd->dev);
	KT_EXPECT_EQ(t, configures, 1);
	KT_EXPECT_EQ(t, nulls, 1);
	KT_EXPECT(t, !attribute_container_find_class_device(&atc.container, &pd->dev));
	transport_remove_device(&pd->dev);
	transport_destroy_device(&pd->dev);
	anon_transport_class_unregister(&atc);
	platform_device_unregister(pd);
	transport_class_unregister(&atc.tclass);
}

} // namespace

KTEST_SUITE(attribute_container,
	KTEST_CASE(test_two_transport_classes_give_two_class_devices),
	KTEST_CASE(test_anonymous_class_calls_back_without_class_devices));
