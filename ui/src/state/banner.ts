import { useEffect, useMemo, useState } from 'react';

export const BANNER_HIDE_MS = 4400;
export const BANNER_REMOVE_MS = 4680;
export const BANNER_DISMISS_MS = 220;

export interface BannerView {
  text: string;
  visible: boolean;
}

type Timer = ReturnType<typeof setTimeout>;

/**
 * The attention banner's timers. A new text slides in and is taken away
 * 4400 ms (slide out) and 4680 ms (removal) later; showing the same text again
 * only makes it visible. Dismissing slides it out at once and removes the
 * text 220 ms later unless another text arrived meanwhile.
 */
export class BannerController {
  private view: BannerView = { text: '', visible: false };
  private timers: Timer[] = [];

  constructor(private readonly onChange: (view: BannerView) => void) {}

  current(): BannerView {
    return this.view;
  }

  show(text: string): void {
    if (text === this.view.text) {
      this.set({ text, visible: true });
      return;
    }
    this.cancel();
    this.set({ text, visible: true });
    if (text === '') return;
    this.timers.push(setTimeout(() => this.set({ ...this.view, visible: false }), BANNER_HIDE_MS));
    this.timers.push(setTimeout(() => this.set({ text: '', visible: false }), BANNER_REMOVE_MS));
  }

  dismiss(): void {
    const dismissed = this.view.text;
    this.set({ ...this.view, visible: false });
    this.timers.push(
      setTimeout(() => {
        if (this.view.text === dismissed) this.set({ text: '', visible: false });
      }, BANNER_DISMISS_MS),
    );
  }

  clear(): void {
    this.cancel();
    this.set({ text: '', visible: false });
  }

  dispose(): void {
    this.cancel();
  }

  private cancel(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers = [];
  }

  private set(view: BannerView): void {
    if (view.text === this.view.text && view.visible === this.view.visible) return;
    this.view = view;
    this.onChange(view);
  }
}

export interface Banner extends BannerView {
  show: (text: string) => void;
  dismiss: () => void;
  clear: () => void;
}

export function useBanner(): Banner {
  const [view, setView] = useState<BannerView>({ text: '', visible: false });
  const controller = useMemo(() => new BannerController(setView), []);
  useEffect(() => () => controller.dispose(), [controller]);
  return useMemo(
    () => ({
      ...view,
      show: (text: string) => controller.show(text),
      dismiss: () => controller.dismiss(),
      clear: () => controller.clear(),
    }),
    [view, controller],
  );
}
