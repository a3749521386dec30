/** Marks the attention banner so that an open dialog does not treat a press on it as a press outside. */
export const BANNER_ATTRIBUTE = 'data-attention-banner';

export function isInsideBanner(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`[${BANNER_ATTRIBUTE}]`) !== null;
}
