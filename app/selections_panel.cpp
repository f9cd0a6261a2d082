/*
 * Builds the menu column from top to bottom and turns clicks on its buttons and list into the
 * panel's own signals, so whoever is connected does the real work. Why a selection is not sent
 * lives in the list item under NOT_SENT_ROLE: set_not_sent writes it, and NotSentDelegate reads it
 * both to measure a row and to draw it. The reason is never added to the item's text, so code that
 * matches rows by their preview keeps working. The widgets are parented to the panel and the
 * delegate to the list, so Qt frees them with their parents.
 */
#include "app/selections_panel.h"

#include "app/app_paths.h"
#include "app/job_progress_panel.h"
#include "app/wallet_panel.h"
#include "router/job.h"

#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QFont>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMovie>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

namespace quenor::app {

namespace {

constexpr int MENU_MIN_WIDTH = 170;
constexpr int LOGO_ICON_SIZE = 26;
constexpr int SPINNER_SIZE = 32;
constexpr int DROPDOWN_MAX_VISIBLE = 8;

// The product web site behind the logo button.
const char* const PRODUCT_SITE_URL = "https://quenor.ai";
const QString PRODUCT_SITE_DOMAIN = QStringLiteral("quenor.ai");

// The dropdown shows these in this order and starts on the first. The chosen text itself is what
// segmentation_mode() looks up, so rewording an entry changes the lookup too.
const QStringList SEGMENTATION_MODES = {QStringLiteral("Sentence"), QStringLiteral("Paragraph"),
                                        QStringLiteral("Whole Block (no splits)"),
                                        QStringLiteral("Joined Chain (auto-link)")};

// Where a row keeps why its selection is not sent.
constexpr int NOT_SENT_ROLE = Qt::UserRole + 1;
const QString NOT_SENT_SIGN = QStringLiteral("⚠️ ");

// Draws a row's reason for not being sent as a second line under its preview, so the mark is
// seen without hovering and the row grows to hold it.
class NotSentDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The list asks every row's size again whenever a row is added, and measuring a row's text is
    // what that costs: with a thousand selections, some 50 ms on the window's thread per addition.
    // A row's size follows from what it shows, so each is measured once.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Cached sizes hold for one font and one decoration size, so a change in either drops them
        // all. Anything else that comes to affect a row's size has to join this check or the key.
        if (option.font != font_ || option.decorationSize != decoration_ || sizes_.size() >= SIZES_KEPT) {
            sizes_.clear();
            font_ = option.font;
            decoration_ = option.decorationSize;
        }
        // The zero character keeps preview and reason apart: "ab" with "c" and "a" with "bc" give
        // different keys. A row whose reason changes gets a new key, so its old size is never
        // reused and needs no clearing.
        const QString key =
            index.data(Qt::DisplayRole).toString() + QChar(0) + index.data(NOT_SENT_ROLE).toString();
        if (const auto it = sizes_.constFind(key); it != sizes_.constEnd())
            return *it;
        // The base class calls initStyleOption below while measuring, so the height already counts
        // the second line.
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        sizes_.insert(key, size);
        return size;
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // The base call has just filled option->text from the item. The reason goes onto that copy
        // only, and a row without one keeps a single line.
        const QString why = index.data(NOT_SENT_ROLE).toString();
        if (!why.isEmpty())
            option->text += QChar(QChar::LineSeparator) + NOT_SENT_SIGN + why; // '\n' would draw one line
    }

  private:
    // The limit is tested before an insert, so the cache never passes 20,000 entries. On reaching
    // it the whole cache is emptied and fills again as rows are measured.
    static constexpr qsizetype SIZES_KEPT = 20'000;
    mutable QHash<QString, QSize> sizes_; // for rows drawn in font_ with decoration_
    // The font and decoration size the cached sizes were measured with. They are mutable, like the
    // cache, because sizeHint is const.
    mutable QFont font_;
    mutable QSize decoration_;
};

QString segmentation_tooltip() {
    return QStringLiteral("Choose how text should be segmented:\n"
                          "• Sentence — each sentence processed separately.\n"
                          "• Paragraph — each paragraph processed separately.\n"
                          "• Whole Block — no splitting, treated as one field.\n"
                          "• Joined Chain — clauses scored and auto-linked into a chain.");
}

} // namespace

SelectionsPanel::SelectionsPanel(const pipeline::JobRunner& runner, wallet::WalletController& wallet,
                                 const std::string& data_folder, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("menu_widget"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumWidth(MENU_MIN_WIDTH);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    logo_ = new QPushButton(this);
    logo_->setObjectName(QStringLiteral("logo_button"));
    logo_->setFlat(true);
    logo_->setIcon(QIcon(resource_path(QStringLiteral("qnr1.ico"))));
    logo_->setIconSize(QSize(LOGO_ICON_SIZE, LOGO_ICON_SIZE));
    logo_->setCursor(QCursor(Qt::PointingHandCursor));
    logo_->setToolTip(QStringLiteral("Open ") + PRODUCT_SITE_DOMAIN);
    logo_->setAccessibleName(logo_->toolTip());
    connect(logo_, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(PRODUCT_SITE_URL))); });
    layout->addWidget(logo_);

    spinner_label_ = new QLabel(this);
    spinner_label_->setFixedSize(SPINNER_SIZE, SPINNER_SIZE);
    spinner_label_->setAlignment(Qt::AlignCenter);
    // QLabel does not take ownership of its movie, so the panel is made its parent.
    spinner_movie_ = new QMovie(resource_path(QStringLiteral("Funnel.gif")), QByteArray(), this);
    spinner_movie_->setScaledSize(QSize(SPINNER_SIZE, SPINNER_SIZE));
    spinner_label_->setMovie(spinner_movie_);
    // Hidden until set_spinning(true). The layout gives a hidden widget no room, so the column
    // closes up around it.
    spinner_label_->hide();
    layout->addWidget(spinner_label_, 0, Qt::AlignHCenter);

    job_progress_ = new JobProgressPanel(runner, this);
    layout->addWidget(job_progress_);

    split_ = new QPushButton(QStringLiteral("🔀 Split View"), this);
    split_->setCheckable(true);
    split_->setChecked(false);
    // Connected to clicked and not toggled: setChecked() emits no clicked, so set_split_checked
    // can bring the button in line with the window without sending split_toggled back.
    connect(split_, &QPushButton::clicked, this, &SelectionsPanel::split_toggled);
    layout->addWidget(split_);

    layout->addWidget(new QLabel(QStringLiteral("🧠 Selections"), this));

    selection_list_ = new QListWidget(this);
    selection_list_->setAccessibleName(QStringLiteral("Selections"));
    // With this policy the list shows no menu of its own but emits the request. The position
    // passed on is in the coordinates of the list's viewport, not of the panel.
    selection_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // An item view does not own its delegate, so the list is given as parent to free it.
    selection_list_->setItemDelegate(new NotSentDelegate(selection_list_));
    connect(selection_list_, &QListWidget::itemClicked, this, &SelectionsPanel::selection_clicked);
    connect(selection_list_, &QListWidget::customContextMenuRequested, this,
            &SelectionsPanel::selection_menu_requested);
    // The stretch factor of 1 hands the spare height to the list, while the other rows keep the
    // height they ask for.
    layout->addWidget(selection_list_, 1);

    layout->addWidget(new QLabel(QStringLiteral("Segmentation Mode:"), this));

    segmentation_mode_ = new QComboBox(this);
    segmentation_mode_->setAccessibleName(QStringLiteral("Segmentation mode"));
    segmentation_mode_->addItems(SEGMENTATION_MODES);
    segmentation_mode_->setMaxVisibleItems(DROPDOWN_MAX_VISIBLE);
    segmentation_mode_->setToolTip(segmentation_tooltip());
    segmentation_mode_->setCurrentIndex(0);
    layout->addWidget(segmentation_mode_);

    process_ = new QPushButton(QStringLiteral("✅ Process"), this);
    connect(process_, &QPushButton::clicked, this, &SelectionsPanel::process_requested);
    layout->addWidget(process_);

    wallet_panel_ = new WalletPanel(wallet, data_folder, this);
    layout->addWidget(wallet_panel_);

    chain_ = new QPushButton(QStringLiteral("🧩 Chain Last Result"), this);
    chain_->setToolTip(QStringLiteral("Join the most recent clause-level QNR tiles into one chain image"));
    connect(chain_, &QPushButton::clicked, this, &SelectionsPanel::chain_requested);
    layout->addWidget(chain_);

    logout_ = new QPushButton(QStringLiteral("Logout"), this);
    logout_->setObjectName(QStringLiteral("logout_button"));
    connect(logout_, &QPushButton::clicked, this, &SelectionsPanel::logout_requested);
    layout->addWidget(logout_);
    layout->addStretch();
}

std::string SelectionsPanel::segmentation_mode() const {
    return pipeline::segmentation_for(segmentation_mode_->currentText().toStdString()).mode;
}

// The movie runs only while its label is visible, so a hidden spinner decodes no frames. Calls are
// not counted: one call with false stops it, however many started it.
void SelectionsPanel::set_spinning(bool spinning) {
    if (spinning) {
        spinner_label_->show();
        spinner_movie_->start();
    } else {
        spinner_movie_->stop();
        spinner_label_->hide();
    }
}

bool SelectionsPanel::split_checked() const {
    return split_->isChecked();
}

void SelectionsPanel::set_split_checked(bool checked) {
    split_->setChecked(checked);
}

// This is not the order on screen: the cancel button comes after Process, although the progress
// panel sits above Split View. A new control that should take focus has to be added here as well
// as to the layout.
QList<QWidget*> SelectionsPanel::focus_chain() const {
    return {logo_,
            split_,
            selection_list_,
            segmentation_mode_,
            process_,
            job_progress_->cancel_job_button(),
            wallet_panel_->topup_button(),
            wallet_panel_->cost_confirm_button(),
            chain_,
            logout_};
}

void SelectionsPanel::set_not_sent(QListWidgetItem* item, const QString& why) {
    if (!item)
        return;
    // Read before the role is overwritten, because the comparisons below need the old reason to
    // tell this method's own tooltip and spoken text from someone else's.
    const QString before = not_sent(item);
    if (before == why)
        return;
    // For the text "Hello" and the reason "Too long" this gives "Hello", a newline and "Too long".
    // No reason gives an empty string, which is also how an unset role reads, so a first mark
    // counts as replacing nothing.
    const auto spoken = [item](const QString& mark) {
        return mark.isEmpty() ? QString() : item->text() + u'\n' + mark;
    };
    // An invalid QVariant clears the role instead of storing an empty string.
    item->setData(NOT_SENT_ROLE, why.isEmpty() ? QVariant() : QVariant(why));
    // The tooltip and the name a reader says carry the mark too; only what an earlier mark put
    // there is replaced, so one set for another reason stays.
    if (item->toolTip() == before)
        item->setToolTip(why);
    if (item->data(Qt::AccessibleTextRole).toString() == spoken(before))
        item->setData(Qt::AccessibleTextRole, why.isEmpty() ? QVariant() : QVariant(spoken(why)));
}

// A null item and an unmarked one both give an empty string, so callers need no null check of
// their own.
QString SelectionsPanel::not_sent(const QListWidgetItem* item) {
    return item ? item->data(NOT_SENT_ROLE).toString() : QString();
}

} // namespace quenor::app
