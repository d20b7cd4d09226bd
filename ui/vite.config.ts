import { defineConfig, type Plugin } from 'vite';

// A custom URI scheme may give the page an opaque origin, and then every CORS-mode fetch (module
// scripts, anything marked crossorigin) fails. One classic deferred script and plain links need
// no CORS at all.
const classicScript = (): Plugin => ({
  name: 'sorn-classic-script',
  enforce: 'post',
  transformIndexHtml: (html) =>
    html
      .replace(/<script type="module" crossorigin src=/g, '<script defer src=')
      .replace(/ crossorigin(?=[\s>])/g, ''),
});

// The shell serves these files from the executable under a strict Content-Security-Policy:
// relative URLs, no inline script or style, stable names. The six button pictures live inside
// the style sheet: a picture fetched the first time a state needs it leaves the button bare
// until the shell has answered, and the shell's web view keeps no cache to preload into.
export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  plugins: [classicScript()],
  build: {
    outDir: process.env.SORN_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: (file) => /[\\/]button-[^\\/]+\.svg$/.test(file),
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2020',
    rolldownOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
