// The serio bus: byte-oriented input ports (registered by port drivers)
// joined with the protocol drivers that understand their bytes.  Binding
// work is deferred to the "kseriod" thread; ports may nest one child deep
// at each level.
#pragma once
#include <zuvex/device.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct module;

// One row of a driver's table, and a port's identity; 0xff in a row
// matches anything.  A table ends with type and proto both 0.
struct serio_match_id {
	u8 type, extra, id, proto;
};
static_assert(sizeof(serio_match_id) == 4);
constexpr u8 SERIO_ANY = 0xff;

struct serio_drv;

// The port registry: registration, unregistration and the list of ports.
extern mutex serio_mutex;

struct serio {
	void* port_data;
	char name[32];
	char phys[32];
	unsigned manual_bind;
	serio_match_id id;
	spinlock_t lock;   // the bound driver against the interrupt path
	int (*write)(serio*, u8);
	int (*open)(serio*);
	void (*close)(serio*);
	int (*start)(serio*);
	void (*stop)(serio*);
	serio* parent;
	serio* child;
	unsigned depth;
	serio_drv* drv;
	mutex drv_mutex;
	device dev;
	unsigned registered;
	list_head node __guarded_by(serio_mutex);   // on the registry's list of ports
};

inline serio* to_serio_port(device* d) { return container_of(d, &serio::dev); }

struct serio_drv {
	void* private_data;
	const char* description;
	const serio_match_id* id_table;
	unsigned manual_bind;
	void (*write_wakeup)(serio*);
	int (*interrupt)(serio*, u8 data, unsigned flags);
	int (*connect)(serio*, serio_drv*);
	int (*reconnect)(serio*);
	void (*disconnect)(serio*);
	void (*cleanup)(serio*);
	driver drv;
};

inline serio_drv* to_serio_driver(driver* d) { return container_of(d, &serio_drv::drv); }

extern bus_type serio_bus;

void __serio_register_port(serio* port, module* owner);
inline void serio_register_port(serio* port) { __serio_register_port(port, nullptr); }
void serio_unregister_port(serio* port);
void serio_unregister_child_port(serio* port);
[[nodiscard]] int __serio_register_driver(serio_drv* drv, module* owner, const char* mod_name);
[[nodiscard]] inline int serio_register_driver(serio_drv* drv) { return __serio_register_driver(drv, nullptr, nullptr); }
void serio_unregister_driver(serio_drv* drv);
void serio_rescan(serio* port);
void serio_reconnect(serio* port);
[[nodiscard]] int serio_open(serio* port, serio_drv* drv);
void serio_close(serio* port);
int serio_interrupt(serio* port, u8 data, unsigned flags);
inline int serio_write(serio* port, u8 data) { return port->write ? port->write(port, data) : -1; }

// The events still queued for kseriod about one port or driver (all of
// them for nullptr): what a caller waits on before looking at the result.
[[nodiscard]] int serio_queued_events(const void* object);
