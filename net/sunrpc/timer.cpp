// The round-trip estimator of RPC transports: smoothed round trip and
// deviation per timer class, and the retransmission timeout made of them.
#include <zuvex/sunrpc/xprt.h>

namespace {

constexpr unsigned long RPC_RTO_MAX = 60000, RPC_RTO_INIT = 200, RPC_RTO_MIN = 100;

} // namespace

void rpc_init_rtt(rpc_rtt_estimator* est, unsigned long timeo)
{
	est->timeo = timeo;
	unsigned long init = timeo > RPC_RTO_INIT ? (timeo - RPC_RTO_INIT) << 3 : 0;
	for (unsigned i = 0; i < RPC_RTT_CLASSES; i++) {
		est->srtt[i] = init;
		est->sdrtt[i] = RPC_RTO_INIT;
		est->ntimeouts[i] = 0;
	}
}

void rpc_update_rtt(rpc_rtt_estimator* est, unsigned timer, long m)
{
	if (timer-- == 0)
		return;
	if (m < 0)   // the tick counter wrapped
		return;
	if (m == 0)
		m = 1L;
	long* srtt = reinterpret_cast<long*>(&est->srtt[timer]);
	m -= *srtt >> 3;
	*srtt += m;
	if (m < 0)
		m = -m;
	long* sdrtt = reinterpret_cast<long*>(&est->sdrtt[timer]);
	m -= *sdrtt >> 2;
	*sdrtt += m;
	if (*sdrtt < static_cast<long>(RPC_RTO_MIN))
		*sdrtt = RPC_RTO_MIN;
}

unsigned long rpc_calc_rto(const rpc_rtt_estimator* est, unsigned timer)
{
	if (timer-- == 0)
		return est->timeo;
	unsigned long res = ((est->srtt[timer] + 7) >> 3) + est->sdrtt[timer];
	return res > RPC_RTO_MAX ? RPC_RTO_MAX : res;
}
