// Production build for the embedded interface: relative URLs, one start-up script, the screens
// loaded on first use and one style sheet, under fixed names (the native side embeds dist/ as it
// is), and nothing inline.
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// Screens loaded on first use need nothing preloaded (the one style sheet is already in the
// page), so Vite's preload helper around each dynamic import shrinks to the import itself.
const bareDynamicImports = {
  name: 'tavik-bare-dynamic-imports',
  enforce: 'pre',
  load(id) {
    return id === '\0vite/preload-helper.js' ? 'export const __vitePreload = (load) => load();' : null;
  },
};

export default defineConfig({
  base: './',
  plugins: [react(), bareDynamicImports],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'es2022',
    minify: 'terser',
    terserOptions: { module: true, toplevel: true, compress: { passes: 3, unsafe_arrows: true, ecma: 2020 }, format: { comments: false, ecma: 2020 } },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.{js,jsx}', 'tests/csp/**/*.test.js'],
    environment: 'node',
  },
});
