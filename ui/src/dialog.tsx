import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

const focusable =
  'button:not([disabled]), select:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

interface DialogProps {
  class: string;
  labelledBy: string;
  // Without it the dialog can only be closed by its own buttons.
  onDismiss?: () => void;
  // Another dialog lies over this one.
  covered?: boolean;
  children: ComponentChildren;
}

// A modal dialog over a dark backdrop. Focus moves in on opening, stays inside while it is
// open and goes back where it was on closing.
export function Dialog({ class: className, labelledBy, onDismiss, covered = false, children }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const pressedOnBackdrop = useRef(false);

  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = panel.current?.querySelector<HTMLElement>(focusable);
    (first ?? panel.current)?.focus();
    // Once the commit that closes the dialog is done: until then the page behind may still be
    // inert, and an inert element takes no focus.
    return () => {
      queueMicrotask(() => {
        if (before && before.isConnected) before.focus();
      });
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && onDismiss) {
      event.stopPropagation();
      onDismiss();
      return;
    }
    if (event.key !== 'Tab' || !panel.current) return;
    const items = [...panel.current.querySelectorAll<HTMLElement>(focusable)];
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  // Only a click that both starts and ends on the backdrop closes: a text selection dragged
  // out of the panel must not.
  return (
    <div
      class="backdrop"
      inert={covered}
      data-window-no-drag
      onPointerDown={(event) => {
        pressedOnBackdrop.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        if (onDismiss && pressedOnBackdrop.current && event.target === event.currentTarget) onDismiss();
        pressedOnBackdrop.current = false;
      }}
    >
      <div
        class={`dialog ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        ref={panel}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
