import { useRef, useState } from 'preact/hooks';
import { Dialog } from './dialog';

interface Props {
  text: string;
  covered: boolean;
  onClose: () => void;
}

// The whole text of the line below the button, which the line itself may cut short: an error's
// cause is often at its end.
export function MessagePanel({ text, covered, onClose }: Props) {
  const body = useRef<HTMLParagraphElement>(null);
  const [copied, setCopied] = useState(false);

  // Selecting first shows what goes to the clipboard, and copying a selection needs no
  // clipboard permission in either web view.
  const copy = () => {
    const selection = getSelection();
    if (!body.current || !selection) return;
    const range = document.createRange();
    range.selectNodeContents(body.current);
    selection.removeAllRanges();
    selection.addRange(range);
    setCopied(document.execCommand('copy'));
  };

  return (
    <Dialog class="dialog--message" labelledBy="message-title" covered={covered} onDismiss={onClose}>
      <p class="dialog__eyebrow">Sorn MMO 啟動器</p>
      <h2 class="dialog__title" id="message-title">
        完整訊息
      </h2>
      <p class="dialog__message" ref={body}>
        {text}
      </p>
      <div class="dialog__footer">
        <span class="dialog__note">{copied ? '已複製' : ''}</span>
        <button type="button" class="ghost-button" onClick={copy}>
          複製
        </button>
        <button type="button" class="primary-button" onClick={onClose}>
          關閉
        </button>
      </div>
    </Dialog>
  );
}
