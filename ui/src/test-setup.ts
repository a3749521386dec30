import '@testing-library/react';

// jsdom has no layout; Radix measures its switch thumbs through ResizeObserver.
class NoLayoutResizeObserver {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}
globalThis.ResizeObserver ??= NoLayoutResizeObserver;
