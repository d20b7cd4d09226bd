import type { Controller } from './controller';
import { noticesOnPage, pageCountOf, type LauncherNotice, type NoticeView } from './model';

const PinnedMark = () => <span class="notice__pinned">置頂</span>;

function NoticeDetail({ notice, controller }: { notice: LauncherNotice; controller: Controller }) {
  return (
    <article class="notice-detail">
      <button type="button" class="link-button" onClick={() => controller.selectNotice(null)}>
        返回
      </button>
      <div class="notice__meta">
        {notice.pinned && <PinnedMark />}
        <time class="notice__date">{notice.date}</time>
      </div>
      <h3 class="notice-detail__title">{notice.title}</h3>
      <div class="notice-detail__content">{notice.content}</div>
    </article>
  );
}

function NoticeList({ view, controller }: { view: NoticeView; controller: Controller }) {
  if (view.items.length === 0) {
    return view.status ? null : <p class="notices__empty">目前沒有公告</p>;
  }
  return (
    <ul class="notice-list">
      {noticesOnPage(view).map((notice, index) => (
        <li key={`${index}:${notice.id}`}>
          <button type="button" class="notice" onClick={() => controller.selectNotice(notice.id)}>
            <span class="notice__head">
              <span class="notice__meta">
                {notice.pinned && <PinnedMark />}
                <span class="notice__date">{notice.date}</span>
              </span>
              <span class="notice__title">{notice.title}</span>
            </span>
            <span class="notice__preview">{notice.content}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export function NoticesPanel({ view, controller }: { view: NoticeView; controller: Controller }) {
  const selected = view.selected === null ? undefined : view.items.find((item) => item.id === view.selected);
  const pages = pageCountOf(view.items.length);
  return (
    <section class="notices" aria-label="公告" data-window-no-drag>
      <div class="notices__header">
        <h2 class="notices__heading">公告</h2>
        <button type="button" class="link-button" onClick={() => void controller.loadNotices()}>
          重新整理
        </button>
      </div>
      {view.status && <p class="notices__status">{view.status}</p>}
      <div class="notices__body">
        {selected ? (
          <NoticeDetail notice={selected} controller={controller} />
        ) : (
          <NoticeList view={view} controller={controller} />
        )}
      </div>
      {view.items.length > 0 && (
        <nav class="pager" aria-label="公告頁數">
          <button
            type="button"
            class="link-button"
            disabled={view.page <= 1}
            onClick={() => controller.turnNoticePage(view.page - 1)}
          >
            上一頁
          </button>
          <span class="pager__text">{`第 ${view.page} / ${pages} 頁`}</span>
          <button
            type="button"
            class="link-button"
            disabled={view.page >= pages}
            onClick={() => controller.turnNoticePage(view.page + 1)}
          >
            下一頁
          </button>
        </nav>
      )}
    </section>
  );
}
