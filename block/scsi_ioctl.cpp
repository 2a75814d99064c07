// SCSI-command pass-through: command headers, packet-command records and
// the legacy send-command run as packet requests on the device's queue,
// guarded by the queue's command filter.
//
// Two answers differ from what a literal reading would give: a command the
// filter refuses is -EPERM (not -EFAULT, which would blame the caller's
// memory), and a legacy send-command whose buffer cannot be mapped reports
// the mapping error instead of the untouched request's status 0 (which
// would claim the command ran).
#include <zuvex/blkdev.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/scsi_ioctl.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>
#include <zuvex/uio.h>

namespace {

// Runs SCSI commands from user space on a device's queue and answers small queries about the
// queue's settings. scsi_cmd_ioctl holds a queue reference while it dispatches. Packet-command
// records are translated into a header, so they share scsi_header_run with SG_IO; the legacy call
// builds its own request around a kernel buffer. Both routes copy the command into the request,
// check that copy against the filter, attach the data, execute, and return status and sense. The
// filter is a pair of opcode bitmaps filled from these lists.
constexpr u8 read_safe_opcodes[] = {
	0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
	0x88, 0x8F, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE,
};
constexpr u8 write_safe_opcodes[] = {
	0x04, 0x0A, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x4C, 0x53, 0x54, 0x55, 0x58,
	0x5B, 0x5D, 0x8A, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA,
};
static_assert(sizeof(read_safe_opcodes) == 43 && sizeof(write_safe_opcodes) == 28);

// One bit per opcode, 32 to a word: 0x28 is 40, so word 1, bit 8.
bool filter_has(const u32* map, u8 op) { return (map[op / 32] >> (op % 32)) & 1; }

constexpr u8 START_STOP = 0x1B;
constexpr unsigned OMAX_SB_LEN = 16;   // sense bytes the legacy call returns

template <typename T>
int put_int(unsigned long arg, T v)
{
	return put_user(v, user_ptr<T>::from_addr(arg)) ? -EFAULT : 0;
}

// Packet-command requests carry their sense in a buffer of the caller.
void prepare_pc_request(request* rq, u8* sense)
{
	rq->kind = REQ_TYPE_BLOCK_PC;
	// Cleared so that old bytes cannot pass for sense data. The caller must keep the buffer alive
	// until the request has run and the sense has been read.
	memset(sense, 0, SCSI_SENSE_BUFFERSIZE);
	rq->sense_buf = sense;
	rq->sense_bytes = 0;
	rq->retry_count = 0;
}

unsigned long header_timeout(const blk_queue* q, const sg_io_hdr* h)
{
	// The header's milliseconds come first, then the queue's limit, then the default. The floor
	// below applies to whichever was chosen.
	unsigned long t = h->timeout ? msecs_to_jiffies(h->timeout) : q->sg_time_limit;
	if (!t)
		t = BLK_DEFAULT_SG_TIMEOUT;
	return t < BLK_MIN_SG_TIMEOUT ? BLK_MIN_SG_TIMEOUT : t;
}

// Maps the header's buffer or vector array into the request.
int map_header_data(blk_queue* q, request* rq, const sg_io_hdr* h, blk_rq_user_map* keep)
{
	// Emptied first, so that the unmap after execution has nothing to undo when the command
	// carries no data.
	keep->count = 0;
	if (h->iovec_count) {
		// A vector array larger than any mappable buffer could need is refused
		// before it is copied in.
		if (h->iovec_count > UIO_MAXIOV)
			return -EINVAL;
		size_t bytes = static_cast<size_t>(h->iovec_count) * sizeof(iovec);
		auto* iov = static_cast<iovec*>(kmalloc(bytes, GFP_KERNEL));
		if (!iov)
			return -ENOMEM;
		int err = 0;
		if (copy_from_user(iov, user_ptr<const iovec>::from_addr(h->dxferp), bytes))
			err = -EFAULT;
		if (!err)
			err = blk_rq_map_user_iov(q, rq, nullptr, iov, h->iovec_count, h->dxfer_len, GFP_KERNEL, keep);
		// The copied array is needed only during mapping, so it is freed on success and failure
		// alike.
		kfree(iov);
		return err;
	}
	if (h->dxfer_len)
		return blk_rq_map_user(q, rq, nullptr, h->dxferp, h->dxfer_len, GFP_KERNEL, keep);
	return 0;
}

// Takes a kernel copy of the header, whose cmdp, dxferp and sbp are still user addresses. A
// command that ran but failed on the device still returns 0 here, with the outcome in the header's
// status fields; a negative return means that setup or copying failed.
int scsi_header_run(blk_queue* q, gendisk* disk, sg_io_hdr* h, unsigned mode)
{
	if (h->interface_id != 'S' || h->cmd_len > BLK_MAX_CDB)
		return -EINVAL;
	// The limit is in sectors: 1024 of them allow 524288 bytes.
	if (h->dxfer_len > static_cast<unsigned>(q->max_hw_sectors) << 9)
		return -EIO;
	int writing = 0;
	// Direction counts only when there is data; a length with SG_DXFER_NONE or SG_DXFER_UNKNOWN
	// gets -EINVAL. A two-way transfer is allocated as a read.
	if (h->dxfer_len) {
		switch (h->dxfer_direction) {
		case SG_DXFER_TO_DEV:
			writing = 1;
			break;
		case SG_DXFER_FROM_DEV:
		case SG_DXFER_TO_FROM_DEV:
			break;
		default:
			return -EINVAL;
		}
	}
	request* rq = blk_get_request(q, writing, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	int ret = 0;
	// The filter looks at the request's own copy, so user memory changing afterwards does not
	// alter what was checked.
	if (copy_from_user(rq->cdb, user_ptr<const u8>::from_addr(h->cmdp), h->cmd_len))
		ret = -EFAULT;
	else if (blk_verify_command(&q->command_filter, rq->cdb, mode & BLK_MODE_WRITE))
		ret = -EPERM;
	if (ret) {
		blk_put_request(rq);
		return ret;
	}
	u8* sense = static_cast<u8*>(kmalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
	if (!sense) {
		blk_put_request(rq);
		return -ENOMEM;
	}
	prepare_pc_request(rq, sense);
	rq->cdb_len = h->cmd_len;
	rq->time_limit = header_timeout(q, h);
	blk_rq_user_map keep;
	if (int err = map_header_data(q, rq, h, &keep)) {
		kfree(sense);
		blk_put_request(rq);
		return err;
	}
	unsigned long start = jiffies;
	(void)blk_execute_rq(q, disk, rq, 0);
	h->duration = jiffies_to_msecs(jiffies - start);
	// The result packs four bytes: 0x08000002 gives status 2, masked status 1, message 0, host 0
	// and driver 8, and so sets SG_INFO_CHECK.
	u32 e = static_cast<u32>(rq->error_count);
	h->status = static_cast<u8>(e & 0xFF);
	h->masked_status = static_cast<u8>((e >> 1) & 0x7F);
	h->msg_status = static_cast<u8>((e >> 8) & 0xFF);
	h->host_status = static_cast<u16>((e >> 16) & 0xFF);
	h->driver_status = static_cast<u16>((e >> 24) & 0xFF);
	h->info = (h->masked_status || h->host_status || h->driver_status) ? SG_INFO_CHECK : 0;
	// The byte count left after the run is the part that was not transferred.
	h->resid = static_cast<s32>(rq->byte_count);
	h->sb_len_wr = 0;
	if (rq->sense_bytes && h->sbp) {
		// The driver's count is trusted no further than the buffer it filled.
		unsigned n = rq->sense_bytes < SCSI_SENSE_BUFFERSIZE ? rq->sense_bytes : SCSI_SENSE_BUFFERSIZE;
		// Cut again to the caller's room: 18 sense bytes with an mx_sb_len of 16 copy 16.
		if (n > h->mx_sb_len)
			n = h->mx_sb_len;
		h->sb_len_wr = static_cast<u8>(n);
		if (copy_to_user(user_ptr<u8>::from_addr(h->sbp), sense, n))
			ret = -EFAULT;
	}
	(void)blk_rq_unmap_user(&keep);
	blk_put_request(rq);
	kfree(sense);
	return ret;
}

int sg_io(blk_queue* q, gendisk* disk, unsigned mode, unsigned long arg)
{
	sg_io_hdr h;
	if (copy_in(&h, user_ptr<const sg_io_hdr>::from_addr(arg)))
		return -EFAULT;
	int err = scsi_header_run(q, disk, &h, mode);
	// A bad user address ends the call without writing the header back; after other errors the
	// header is still returned.
	if (err == -EFAULT)
		return err;
	if (copy_out(user_ptr<sg_io_hdr>::from_addr(arg), &h))
		return -EFAULT;
	return err;
}

int send_packet(blk_queue* q, gendisk* disk, unsigned mode, unsigned long arg)
{
	cdrom_generic_command cgc;
	if (copy_in(&cgc, user_ptr<const cdrom_generic_command>::from_addr(arg)))
		return -EFAULT;
	sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.cmd_len = 12;
	h.dxfer_len = cgc.buflen;
	// Unknown and none pass only without data, as scsi_header_run refuses them when buflen is
	// nonzero.
	switch (cgc.data_direction) {
	case CGC_DATA_UNKNOWN:
		h.dxfer_direction = SG_DXFER_UNKNOWN;
		break;
	case CGC_DATA_WRITE:
		h.dxfer_direction = SG_DXFER_TO_DEV;
		break;
	case CGC_DATA_READ:
		h.dxfer_direction = SG_DXFER_FROM_DEV;
		break;
	case CGC_DATA_NONE:
		h.dxfer_direction = SG_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	h.dxferp = cgc.buffer;
	if (cgc.sense) {
		h.sbp = cgc.sense;
		h.mx_sb_len = 64;
	}
	// The record's 1/100 s, through jiffies, into the header's milliseconds.
	unsigned long t = clock_t_to_jiffies(static_cast<unsigned long>(cgc.timeout));
	// A timeout of 500 is 5 seconds, so 5000 here; 0 leaves the choice to header_timeout.
	h.timeout = jiffies_to_msecs(t);
	// Points at the command inside the caller's record, because scsi_header_run fetches the
	// command from user memory itself.
	h.cmdp = static_cast<u32>(arg + __builtin_offsetof(cdrom_generic_command, cmd));
	int err = scsi_header_run(q, disk, &h, mode);
	if (err == -EFAULT)
		return err;
	// A nonzero device status becomes -EIO, both in the record's stat and as the return value. The
	// record's buflen then comes back as the count not transferred.
	if (h.status)
		err = -EIO;
	cgc.stat = err;
	cgc.buflen = static_cast<u32>(h.resid);
	if (copy_out(user_ptr<cdrom_generic_command>::from_addr(arg), &cgc))
		err = -EFAULT;
	return err;
}

unsigned legacy_cdb_len(u8 opcode)
{
	constexpr u8 lengths[8] = { 6, 10, 10, 12, 16, 12, 10, 10 };
	// The opcode's top three bits pick the length: 0x12 gives 6 bytes, 0x28 gives 10 and 0x88
	// gives 16.
	return lengths[opcode >> 5];
}

void legacy_limits(u8 opcode, unsigned long* timeout, int* retries)
{
	*timeout = 60ul * HZ;
	*retries = 5;
	switch (opcode) {
	case 0x04:   // FORMAT UNIT
	case 0x1D:   // SEND DIAGNOSTIC
		*timeout = 2ul * 60 * 60 * HZ;
		*retries = 1;
		break;
	case 0x1B:   // START STOP UNIT
		*timeout = 60ul * HZ;
		break;
	case 0x37:   // READ DEFECT DATA(10)
		*timeout = 60ul * HZ;
		*retries = 1;
		break;
	case 0xA5:   // MOVE MEDIUM
	case 0xB8:   // READ ELEMENT STATUS
		*timeout = 5ul * 60 * HZ;
		break;
	default:
		break;
	}
}

// The user's block holds the head, the command, then inlen bytes to send. Results overwrite it
// from the command's first byte: outlen bytes on success, or up to 16 bytes of sense when the
// status is nonzero. The return value is a negative errno, 0, or the positive status byte.
int sg_scsi_ioctl(blk_queue* q, gendisk* disk, unsigned mode, unsigned long arg)
{
	scsi_ioctl_command head;
	u8 opcode;
	unsigned long data = arg + sizeof(head);
	if (copy_in(&head, user_ptr<const scsi_ioctl_command>::from_addr(arg)) ||
		get_user(opcode, user_ptr<const u8>::from_addr(data)))
		return -EFAULT;
	if (head.inlen > PAGE_SIZE || head.outlen > PAGE_SIZE)
		return -EINVAL;
	// One buffer serves both directions, so it takes the larger length.
	unsigned bytes = head.inlen > head.outlen ? head.inlen : head.outlen;
	char* buffer = nullptr;
	if (bytes) {
		// Zeroed because outlen bytes are copied back even if the device delivers fewer, and stale
		// kernel memory must not go with them.
		buffer = static_cast<char*>(kzalloc(bytes, q->bounce_alloc_flags | GFP_KERNEL));
		if (!buffer)
			return -ENOMEM;
	}
	request* rq = blk_get_request(q, head.inlen ? 1 : 0, GFP_KERNEL);
	if (!rq) {
		kfree(buffer);
		return -ENOMEM;
	}
	unsigned cmdlen = legacy_cdb_len(opcode);
	rq->cdb_len = static_cast<u16>(cmdlen);
	int err = 0;
	if (copy_from_user(rq->cdb, user_ptr<const u8>::from_addr(data), cmdlen) ||
		(head.inlen && copy_from_user(buffer, user_ptr<const u8>::from_addr(data + cmdlen), head.inlen)))
		err = -EFAULT;
	else
		err = blk_verify_command(&q->command_filter, rq->cdb, mode & BLK_MODE_WRITE);
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	if (!err) {
		legacy_limits(opcode, &rq->time_limit, &rq->retry_count);
		// A buffer that cannot be attached means the command is never sent:
		// that is this call's error, not a status of 0.
		if (bytes)
			err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_KERNEL);
	}
	if (!err) {
		// prepare_pc_request zeroes the retry count that legacy_limits has just set, so it is
		// carried across the call.
		int retries = rq->retry_count;
		prepare_pc_request(rq, sense);
		rq->retry_count = retries;
		(void)blk_execute_rq(q, disk, rq, 0);
		err = rq->error_count & 0xFF;
		if (err) {
			if (rq->sense_bytes) {
				unsigned n = rq->sense_bytes < OMAX_SB_LEN ? rq->sense_bytes : OMAX_SB_LEN;
				if (copy_to_user(user_ptr<u8>::from_addr(data), sense, n))
					err = -EFAULT;
			}
		} else if (head.outlen && copy_to_user(user_ptr<u8>::from_addr(data), buffer, head.outlen)) {
			err = -EFAULT;
		}
	}
	blk_put_request(rq);
	kfree(buffer);
	return err;
}

int start_stop(blk_queue* q, gendisk* disk, u8 how)
{
	request* rq = blk_get_request(q, 1, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	prepare_pc_request(rq, sense);
	rq->cdb_len = 6;
	memset(rq->cdb, 0, BLK_MAX_CDB);
	rq->cdb[0] = START_STOP;
	// Byte 4 tells the drive what to do: 0x03 for CDROMCLOSETRAY, 0x02 for CDROMEJECT.
	rq->cdb[4] = how;
	rq->time_limit = 60ul * HZ;
	int err = blk_execute_rq(q, disk, rq, 0);
	blk_put_request(rq);
	return err;
}

} // namespace

void blk_set_cmd_filter_defaults(blk_cmd_filter* filter)
{
	// Starting from zero leaves just the listed opcodes set, whatever the filter held before.
	memset(filter, 0, sizeof(*filter));
	for (u8 op : read_safe_opcodes)
		filter->read_ok[op / 32] |= 1u << (op % 32);
	for (u8 op : write_safe_opcodes)
		filter->write_ok[op / 32] |= 1u << (op % 32);
}

// Judges by the command's first byte alone. CAP_SYS_RAWIO passes any command, even without a
// filter; for other callers the read list holds in every open mode and the write list needs
// may_write.
int blk_verify_command(const blk_cmd_filter* filter, const u8* cmd, bool may_write)
{
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (!filter)
		return -EPERM;
	if (filter_has(filter->read_ok, cmd[0]))
		return 0;
	if (may_write && filter_has(filter->write_ok, cmd[0]))
		return 0;
	return -EPERM;
}

int scsi_cmd_ioctl(blk_queue* q, gendisk* disk, unsigned mode, unsigned cmd, unsigned long arg)
{
	if (!q || blk_queue_dead(q))
		return -ENXIO;
	// Keeps the queue alive while the command runs. Cases break instead of returning, so that the
	// matching put is reached.
	blk_queue_get(q);
	int err;
	switch (cmd) {
	case SG_GET_VERSION_NUM:
		err = put_int(arg, SG_VERSION_NUM);
		break;
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		err = put_int(arg, 0);
		break;
	case SG_SET_TIMEOUT: {
		int v;
		err = get_user(v, user_ptr<const int>::from_addr(arg)) ? -EFAULT : 0;
		if (!err)
			q->sg_time_limit = clock_t_to_jiffies(static_cast<unsigned long>(v));
		break;
	}
	case SG_GET_TIMEOUT:
		// The timeout is the ioctl's return value, in clock ticks; arg is not used.
		err = static_cast<int>(jiffies_to_clock_t(static_cast<long>(q->sg_time_limit)));
		break;
	case SG_GET_RESERVED_SIZE: {
		unsigned cap = static_cast<unsigned>(q->max_sectors) << 9;
		// Capped on reading too, so a reserve above the present max_sectors is not reported.
		err = put_int(arg, static_cast<int>(q->sg_reserve < cap ? q->sg_reserve : cap));
		break;
	}
	case SG_SET_RESERVED_SIZE: {
		int v;
		err = get_user(v, user_ptr<const int>::from_addr(arg)) ? -EFAULT : 0;
		if (!err && v < 0)
			err = -EINVAL;
		if (!err) {
			unsigned cap = static_cast<unsigned>(q->max_sectors) << 9;
			// Too large a size is cut, not refused: with max_sectors at 512 the cap is 262144
			// bytes, so 1000000 is stored as 262144.
			q->sg_reserve = static_cast<unsigned>(v) < cap ? static_cast<unsigned>(v) : cap;
		}
		break;
	}
	case SG_EMULATED_HOST:
		err = put_int(arg, 1);
		break;
	case SG_IO:
		err = sg_io(q, disk, mode, arg);
		break;
	case CDROM_SEND_PACKET:
		err = send_packet(q, disk, mode, arg);
		break;
	case SCSI_IOCTL_SEND_COMMAND:
		printk("<4>program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current_comm());
		err = arg ? sg_scsi_ioctl(q, disk, mode, arg) : -EINVAL;
		break;
	case CDROMCLOSETRAY:
		err = start_stop(q, disk, 0x03);
		break;
	case CDROMEJECT:
		err = start_stop(q, disk, 0x02);
		break;
	default:
		err = -ENOTTY;
		break;
	}
	blk_queue_put(q);
	return err;
}
