// The IPv4 protocol table: written and read with soft interrupts disabled;
// a removal waits until no receiver can still be using the record.
#include <zuvex/net/protocol.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/interrupt.h>

const inet_proto_handler* volatile inet_protos[MAX_INET_PROTOS];

int inet_add_protocol(const inet_proto_handler* prot, unsigned char protocol)
{
	bh_guard bh;
	if (inet_protos[protocol])
		return -1;
	inet_protos[protocol] = prot;
	return 0;
}

int inet_del_protocol(const inet_proto_handler* prot, unsigned char protocol)
{
	int ret;
	{
		bh_guard bh;
		if (inet_protos[protocol] == prot) {
			inet_protos[protocol] = nullptr;
			ret = 0;
		} else {
			ret = -1;
		}
	}
	synchronize_net();
	return ret;
}
