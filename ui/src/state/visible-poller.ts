/** The part of `document` the poller reads: whether the page is hidden, and when that changes. */
export interface VisibilitySource {
  readonly hidden: boolean;
  addEventListener(type: 'visibilitychange', listener: () => void): void;
  removeEventListener(type: 'visibilitychange', listener: () => void): void;
}

/**
 * Calls `poll` every `intervalMs` while the page is visible. A hidden page
 * (a minimised window, one hidden in the tray) polls nothing; when it is shown
 * again it polls at once and then on the interval.
 */
export class VisiblePoller {
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly onChange = () => this.follow();

  constructor(
    private readonly poll: () => void,
    private readonly intervalMs: number,
    private readonly visibility: VisibilitySource,
  ) {
    visibility.addEventListener('visibilitychange', this.onChange);
    this.follow();
  }

  dispose(): void {
    this.visibility.removeEventListener('visibilitychange', this.onChange);
    this.stop();
  }

  private follow(): void {
    if (this.visibility.hidden) {
      this.stop();
    } else if (this.timer === null) {
      this.poll();
      this.timer = setInterval(this.poll, this.intervalMs);
    }
  }

  private stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}
