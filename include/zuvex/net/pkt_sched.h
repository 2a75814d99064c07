// Queue disciplines: the built-in "noop", "noqueue" and "pfifo_fast"
// (net/sched/sch_generic.cpp).  There is no configuration interface; every
// device gets pfifo_fast when it has a queue length, noqueue otherwise.
#pragma once
#include <zuvex/net/netdevice.h>
#include <zuvex/net/skbuff.h>

struct qdisc_ops;

constexpr u32 TCQ_F_BUILTIN = 0x1;
constexpr unsigned __QDISC_STATE_RUNNING = 0, __QDISC_STATE_SCHED = 1, __QDISC_STATE_DEACTIVATED = 2;
constexpr u32 TC_H_ROOT = 0xffffffffu;

struct qdisc {
	int (*enqueue)(skbuff* skb, qdisc* q);
	skbuff* (*dequeue)(qdisc* q);
	u32 qdisc_flags;
	int align_pad;
	const qdisc_ops* ops;
	void* size_table;
	u32 handle;
	u32 parent;
	atomic_t refcount;
	unsigned long qdisc_state;
	skbuff* requeued_skb;
	skb_list queue;
	net_device_queue* dev_queue;
	qdisc* next_sched;
	list_head list;
	u64 bytes;
	u32 packets;
	u32 qlen, backlog, drops, requeues, overlimits;
	u32 rate_bps, rate_pps;
	void* rcu_head;
};

struct qdisc_ops {
	qdisc_ops* next;
	const void* cl_ops;
	char id[16];
	int priv_size;
	int (*enqueue)(skbuff* skb, qdisc* q);
	skbuff* (*dequeue)(qdisc* q);
	skbuff* (*peek)(qdisc* q);
	unsigned (*drop)(qdisc* q);
	int (*init)(qdisc* q, void* opt);
	void (*reset)(qdisc* q);
	void (*destroy)(qdisc* q);
	int (*change)(qdisc* q, void* opt);
	int (*dump)(qdisc* q, skbuff* skb);
	int (*dump_stats)(qdisc* q, void* d);
	void* owner;
};

inline void* qdisc_priv(qdisc* q)
{
	return reinterpret_cast<char*>(q) + ((sizeof(qdisc) + 31) & ~31u);
}
inline net_device* qdisc_dev(const qdisc* q) { return q->dev_queue->dev; }

extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
extern const qdisc_ops noop_qdisc_ops;
extern const qdisc_ops noqueue_qdisc_ops;
extern const qdisc_ops pfifo_fast_ops;
// Priority to band of pfifo_fast.
extern const u8 prio2band[16];
constexpr unsigned PFIFO_FAST_BANDS = 3;

[[nodiscard]] qdisc* qdisc_create_dflt(net_device* dev, net_device_queue* dev_queue, const qdisc_ops* ops,
	u32 parentid);
void qdisc_reset(qdisc* q);
void qdisc_destroy(qdisc* q);
// Pulls buffers from the discipline towards the driver (running bit set).
void qdisc_run_loop(qdisc* q);
inline void qdisc_run(qdisc* q)
{
	if (!test_and_set_bit(__QDISC_STATE_RUNNING, &q->qdisc_state))
		qdisc_run_loop(q);
}
