import { describe, expect, test } from 'vitest';
import { formatRate, formatTimeLeft, rateLineOf, TransferRate } from '../src/transfer-rate';

const MiB = 1048576;
const downloading = (completedBytes: number, totalBytes = 600 * MiB, status = 'downloading') => ({
  status,
  completedBytes,
  totalBytes,
});

// Feeds one record per step: [milliseconds, completed MiB].
function feed(rate: TransferRate, steps: [number, number][], total = 600 * MiB) {
  for (const [at, mib] of steps) rate.observe(at, downloading(mib * MiB, total));
}

describe('transfer rate', () => {
  test('hidden until the download has run three seconds and moved bytes', () => {
    const rate = new TransferRate();
    feed(rate, [
      [0, 0],
      [1000, 10],
      [2000, 20],
    ]);
    expect(rate.estimate(2500)).toBeNull();
    const still = new TransferRate();
    feed(still, [[0, 5]]);
    expect(still.estimate(10_000)).toBeNull();
  });

  test('a steady stream of records gives its speed and the time left', () => {
    const rate = new TransferRate();
    feed(rate, Array.from({ length: 101 }, (_, i) => [i * 50, i * 0.5] as [number, number]));
    const estimate = rate.estimate(5000)!;
    expect(estimate.bytesPerSecond / MiB).toBeCloseTo(10, 5);
    expect(estimate.secondsLeft).toBeCloseTo(55, 3);
  });

  test('whole files arriving every two seconds read as a steady speed between them', () => {
    const rate = new TransferRate();
    feed(rate, [
      [0, 0],
      [2000, 40],
      [4000, 80],
      [6000, 120],
    ]);
    for (const now of [6000, 7000, 7900]) expect(rate.estimate(now)!.bytesPerSecond / MiB).toBeCloseTo(20, 5);
  });

  test('a stall lowers the speed and ends at zero with no time left', () => {
    const rate = new TransferRate();
    feed(rate, Array.from({ length: 11 }, (_, i) => [i * 1000, i * 10] as [number, number]));
    const speeds = [10_000, 14_000, 20_000, 40_000].map((now) => rate.estimate(now)!.bytesPerSecond / MiB);
    expect(speeds[0]).toBeCloseTo(10, 5);
    expect(speeds[1]).toBeLessThan(10);
    expect(speeds[2]).toBeLessThan(speeds[1]);
    expect(speeds[3]).toBe(0);
    expect(rate.estimate(40_000)!.secondsLeft).toBeNull();
    expect(rateLineOf(rate.estimate(40_000))).toBe('下載速度 0 KB/s');
  });

  test('another phase, another total or a counter that goes back starts afresh', () => {
    const starts: [string, (rate: TransferRate) => void][] = [
      ['verifying', (rate) => rate.observe(5000, downloading(0, 600 * MiB, 'verifying'))],
      ['new total', (rate) => rate.observe(5000, downloading(0, 700 * MiB))],
      ['counter back', (rate) => rate.observe(5000, downloading(0))],
    ];
    for (const [name, start] of starts) {
      const rate = new TransferRate();
      feed(rate, [
        [0, 0],
        [4000, 40],
      ]);
      expect(rate.estimate(4000), name).not.toBeNull();
      start(rate);
      expect(rate.estimate(6000), name).toBeNull();
    }
  });

  test('self-update downloads count too', () => {
    const rate = new TransferRate();
    rate.observe(0, downloading(0, 8 * MiB, 'self-update-downloading'));
    rate.observe(4000, downloading(2 * MiB, 8 * MiB, 'self-update-downloading'));
    expect(rateLineOf(rate.estimate(4000))).toBe('下載速度 512 KB/s　剩餘時間 約 15 秒');
  });
});

test.each([
  [512, '1 KB/s'],
  [700 * 1024, '700 KB/s'],
  [MiB, '1.0 MB/s'],
  [12.34 * MiB, '12.3 MB/s'],
])('rate %d', (bytes, text) => expect(formatRate(bytes)).toBe(text));

test.each([
  [0.4, '約 5 秒'],
  [41, '約 45 秒'],
  [59.5, '約 60 秒'],
  [61, '約 2 分鐘'],
  [3540, '約 59 分鐘'],
  [3600, '約 1 小時 0 分鐘'],
  [2 * 3600 + 5 * 60 + 1, '約 2 小時 6 分鐘'],
])('time left %d s', (seconds, text) => expect(formatTimeLeft(seconds)).toBe(text));
