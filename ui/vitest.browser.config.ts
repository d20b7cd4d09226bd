import { defineConfig } from 'vitest/config';

// One Chromium at a time: the machines that run these are small and shared.
export default defineConfig({
  test: {
    include: ['browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
