// Download speed and time left, estimated from the byte counter of successive state records.
// The backend counts a game download per finished file, so the counter moves in steps; an
// average over a window of several seconds smooths the steps, and falls towards zero once
// nothing has arrived for a while.

export interface ByteProgress {
  status: string;
  completedBytes: number;
  totalBytes: number;
}

export interface RateEstimate {
  bytesPerSecond: number;
  secondsLeft: number | null;
}

const windowMs = 15_000;
// Below this the first files make the figure jump around more than it informs.
const settleMs = 3_000;
const thinMs = 250;
const stallMs = 2_000;

interface Sample {
  at: number;
  bytes: number;
}

const counting = (progress: ByteProgress): boolean =>
  (progress.status === 'downloading' || progress.status === 'self-update-downloading') && progress.totalBytes > 0;

export class TransferRate {
  private transfer = '';
  private totalBytes = 0;
  private startedAt = 0;
  private samples: Sample[] = [];

  observe(now: number, progress: ByteProgress): void {
    if (!counting(progress)) {
      this.reset();
      return;
    }
    const transfer = `${progress.status}/${progress.totalBytes}`;
    const last = this.samples[this.samples.length - 1];
    if (transfer !== this.transfer || (last && progress.completedBytes < last.bytes)) {
      this.reset();
      this.transfer = transfer;
      this.totalBytes = progress.totalBytes;
      this.startedAt = now;
    }
    if (last && last.bytes === progress.completedBytes) return;
    const beforeLast = this.samples[this.samples.length - 2];
    if (last && beforeLast && now - beforeLast.at < thinMs) {
      // Hundreds of records a second add nothing to an average over seconds.
      last.at = now;
      last.bytes = progress.completedBytes;
    } else {
      this.samples.push({ at: now, bytes: progress.completedBytes });
    }
    // Keep one sample older than the window: the window's start lies between it and the next.
    while (this.samples.length > 2 && this.samples[1].at <= now - windowMs) this.samples.shift();
  }

  estimate(now: number): RateEstimate | null {
    if (this.samples.length === 0 || now - this.startedAt < settleMs) return null;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const moved = last.bytes - first.bytes;
    if (moved <= 0) return null;
    // Between two steps nothing is known; only a pause longer than the usual gap lowers the figure.
    const end = Math.max(last.at, now - stallMs);
    const anchor = Math.max(first.at, end - windowMs);
    const bytesPerSecond = ((this.bytesAt(end) - this.bytesAt(anchor)) * 1000) / Math.max(1, end - anchor);
    const remaining = Math.max(0, this.totalBytes - last.bytes);
    const secondsLeft = bytesPerSecond > 0 ? remaining / bytesPerSecond : null;
    return { bytesPerSecond, secondsLeft };
  }

  // Each step of the counter stands for bytes that arrived since the previous step.
  private bytesAt(at: number): number {
    const samples = this.samples;
    if (at <= samples[0].at) return samples[0].bytes;
    for (let i = 1; i < samples.length; i++) {
      const before = samples[i - 1];
      const after = samples[i];
      if (at <= after.at) return before.bytes + ((after.bytes - before.bytes) * (at - before.at)) / (after.at - before.at);
    }
    return samples[samples.length - 1].bytes;
  }

  private reset(): void {
    this.transfer = '';
    this.totalBytes = 0;
    this.startedAt = 0;
    this.samples = [];
  }
}

export function formatRate(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1048576) return `${(bytesPerSecond / 1048576).toFixed(1)} MB/s`;
  return `${Math.round(bytesPerSecond / 1024)} KB/s`;
}

export function formatTimeLeft(seconds: number): string {
  if (seconds < 60) return `約 ${Math.max(5, Math.ceil(seconds / 5) * 5)} 秒`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `約 ${minutes} 分鐘`;
  return `約 ${Math.floor(minutes / 60)} 小時 ${minutes % 60} 分鐘`;
}

export function rateLineOf(estimate: RateEstimate | null): string {
  if (!estimate) return '';
  const speed = `下載速度 ${formatRate(estimate.bytesPerSecond)}`;
  // A stalled transfer has no honest time left.
  if (estimate.secondsLeft === null || estimate.bytesPerSecond < 1024) return speed;
  return `${speed}　剩餘時間 ${formatTimeLeft(estimate.secondsLeft)}`;
}
