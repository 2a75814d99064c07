// Helpers for the input suites: a handler that records what reaches it
// from the devices it matches, and test devices with chosen capabilities.
#pragma once
#include <initializer_list>
#include <zuvex/bitops.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/input.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>

namespace {

struct recorded_event {
	// Not compared by equals(), so expected lists may put anything here. on_disconnect frees the
	// binding, so a record kept past that point must not be followed through this pointer.
	input_binding* binding;
	u16 type, code;
	int value;
};

// A handler that matches the devices its table names, opens every binding
// at connect and records each event.  One binding per device.
class recording_handler {
public:
	static constexpr int MAX = 256;

	explicit recording_handler(const char* name, const input_match_entry* table = any_device())
	{
		// The callbacks are static and find their recorder through this pointer, so the object
		// must not move while registered; copying is deleted for that reason too.
		h_.private_data = this;
		h_.event = on_event;
		h_.connect = on_connect;
		h_.disconnect = on_disconnect;
		h_.start = on_start;
		h_.name = name;
		h_.id_table = table;
		// The records stay off the 8 KiB kernel stack.
		ev_ = static_cast<recorded_event*>(kcalloc(MAX, sizeof(recorded_event), GFP_KERNEL));
	}
	~recording_handler()
	{
		// Unregister first: the callbacks write to ev_ and use h_, so neither may go while events
		// can still arrive.
		if (registered_)
			input_unregister_handler(&h_);
		kfree(ev_);
	}
	recording_handler(const recording_handler&) = delete;
	recording_handler& operator=(const recording_handler&) = delete;
	[[nodiscard]] int register_now()
	{
		int err = input_register_handler(&h_);
		registered_ = err == 0;
		return err;
	}
	// Harmless when not registered, and the destructor then won't unregister again. The records
	// stay readable afterwards.
	void unregister_now()
	{
		if (registered_)
			input_unregister_handler(&h_);
		registered_ = false;
	}
	input_event_handler* handler() { return &h_; }
	// Counts events that no longer fitted too, so it can exceed MAX; at() is valid only below both
	// count() and MAX.
	int count() const { return n_; }
	const recorded_event& at(int i) const { return ev_[i]; }
	// Forgets the events only; the connect, disconnect and start counters run on.
	void clear() { n_ = 0; }
	// The events so far equal the list of (type, code, value) triples.
	bool equals(std::initializer_list<recorded_event> want) const
	{
		// The lengths are compared first, so a surplus event fails the match just as a missing one
		// does.
		if (static_cast<int>(want.size()) != n_)
			return false;
		int i = 0;
		for (const recorded_event& w : want) {
			if (ev_[i].type != w.type || ev_[i].code != w.code || ev_[i].value != w.value)
				return false;
			i++;
		}
		return true;
	}
	void dump(ktest_ctx* t) const
	{
		for (int i = 0; i < n_ && i < MAX; i++)
			printk("ktest: %s: event %d: %u %u %d\n", t->test, i, ev_[i].type, ev_[i].code, ev_[i].value);
	}
	// Returns null when this handler has no binding to dev, for example after connect_error
	// refused it.
	input_binding* binding_of(input_dev* dev)
	{
		list_for_each(p, &h_.bindings) {
			input_binding* b = list_entry(p, &input_binding::h_node);
			if (b->dev == dev)
				return b;
		}
		return nullptr;
	}
	int connects = 0, disconnects = 0, starts = 0;
	// The first eight devices in order of connection; later ones are counted in connects but not
	// kept.
	input_dev* connected[8] = {};
	int connect_error = 0;   // returned by the next connects when set

	static const input_match_entry* any_device()
	{
		// Flags of 0 ask for no particular property, so every device matches. The non-zero
		// driver_info sets the entry apart from the empty one that ends the table.
		static const input_match_entry any[] = { { .flags = 0, .driver_info = 1 }, {} };
		return any;
	}

private:
	static void on_event(input_binding* b, unsigned type, unsigned code, int value)
	{
		auto* r = static_cast<recording_handler*>(b->handler->private_data);
		// Once the array is full, or if it could not be allocated, events are dropped but still
		// counted: after 300 events count() is 300 and the first 256 are stored.
		if (r->n_ < MAX && r->ev_)
			r->ev_[r->n_] = { b, static_cast<u16>(type), static_cast<u16>(code), value };
		r->n_++;
	}
	static int on_connect(input_event_handler* h, input_dev* dev, const input_match_entry*)
		__must_hold(input_registry_lock)
	{
		auto* r = static_cast<recording_handler*>(h->private_data);
		// Refuses before anything is allocated, so there is nothing to undo and connects stays as
		// it was.
		if (r->connect_error)
			return r->connect_error;
		auto* b = kzalloc_obj<input_binding>(GFP_KERNEL);
		if (!b)
			return -ENOMEM;
		b->dev = dev;
		b->handler = h;
		b->name = h->name;
		if (int err = input_register_handle(b)) {
			kfree(b);
			return err;
		}
		// The binding has to be registered before it is opened. A failure here undoes the steps in
		// reverse, and the device is not counted as connected.
		if (int err = input_open_device(b)) {
			input_unregister_handle(b);
			kfree(b);
			return err;
		}
		if (r->connects < 8)
			r->connected[r->connects] = dev;
		r->connects++;
		return 0;
	}
	static void on_disconnect(input_binding* b) __must_hold(input_registry_lock)
	{
		auto* r = static_cast<recording_handler*>(b->handler->private_data);
		r->disconnects++;
		// Takes down what on_connect set up, in reverse: close, unregister, then free.
		input_close_device(b);
		input_unregister_handle(b);
		kfree(b);
	}
	static void on_start(input_binding* b)
	{
		static_cast<recording_handler*>(b->handler->private_data)->starts++;
	}
	input_event_handler h_{};
	bool registered_ = false;
	recorded_event* ev_;
	int n_ = 0;
};

// A test device: allocated, described by the caller, registered by
// register_now() and unregistered (or freed) when the object goes.
class test_input_dev {
public:
	explicit test_input_dev(const char* name = "ktest input")
	{
		dev_ = input_allocate_device();
		// The name is kept as a pointer, so the string must outlive the device. Without memory
		// dev_ is null: check ok() before describing or registering the device.
		if (dev_)
			dev_->name = name;
	}
	~test_input_dev()
	{
		if (!dev_)
			return;
		// A registered device is given up by unregistering alone; input_free_device is only for
		// one that never got that far.
		if (registered_)
			input_unregister_device(dev_);
		else
			input_free_device(dev_);
	}
	input_dev* operator->() { return dev_; }
	input_dev* get() { return dev_; }
	bool ok() const { return dev_ != nullptr; }
	// Returns the object so that calls can be chained; use it before register_now(), so that
	// handlers are matched against the full set of capabilities.
	test_input_dev& keys(std::initializer_list<unsigned> codes)
	{
		for (unsigned c : codes)
			input_set_capability(dev_, EV_KEY, c);
		return *this;
	}
	test_input_dev& caps(unsigned type, std::initializer_list<unsigned> codes)
	{
		for (unsigned c : codes)
			input_set_capability(dev_, type, c);
		return *this;
	}
	[[nodiscard]] int register_now()
	{
		int err = input_register_device(dev_);
		registered_ = err == 0;
		return err;
	}
	// Call only after register_now() succeeded. The pointer is cleared because the device is gone:
	// the destructor then does nothing, and ok() turns false.
	void unregister_now()
	{
		input_unregister_device(dev_);
		registered_ = false;
		dev_ = nullptr;
	}

private:
	input_dev* dev_;
	bool registered_ = false;
};

} // namespace
