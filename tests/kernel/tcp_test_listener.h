// A listening kernel TCP socket for the suites: bound to a port (and an
// address, or any), listening with a backlog, released when it goes.
#pragma once
#include <zuvex/net/in.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>

namespace tcp_test {

class kernel_listener {
public:
	explicit kernel_listener(u16 port, u32 addr = 0, int backlog = 8)
	{
		if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so_)) {
			so_ = nullptr;
			return;
		}
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(addr);
		if (so_->ops->bind(so_, &a, sizeof(a)) || so_->ops->listen(so_, backlog)) {
			sock_release(so_);
			so_ = nullptr;
		}
	}
	~kernel_listener()
	{
		if (so_)
			sock_release(so_);
	}
	kernel_listener(const kernel_listener&) = delete;
	kernel_listener& operator=(const kernel_listener&) = delete;
	[[nodiscard]] bool ok() const { return so_ != nullptr; }
	sock* sk() const { return so_->sk; }

private:
	socket* so_ = nullptr;
};

} // namespace tcp_test
