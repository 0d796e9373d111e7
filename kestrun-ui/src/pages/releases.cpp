/*
 * Keeps the release notes as a constant table and turns them into the page that shows them. The
 * page comes from a registered widget template; its labels are filled by child name, then one pass
 * over the table appends rows to a single list. Each release gives a header row followed by one
 * row per topic, and the release whose version equals the running one is marked in its text, style
 * and icons. The table is read once, while the page is built, and nothing here changes the rows
 * afterwards.
 */
#include "pages/releases.hpp"

#include <adwaita.h>
#include <array>
#include <string>

#include "gtk_util.hpp"
#include "kestrun/core/i18n.hpp"
#include "pages/page_layout.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages::releases {

namespace {

    // initializer_list members of a static array keep their backing arrays for the program's life.
    const std::array<Release, 10> kReleases { {
        { "0.2.8", "15/09/2026", "Aviso de atualização",
            { "Ao abrir, o Quillmere procura versão nova em https://kestrun.com/quillmere",
                "Mostra diálogo e banner com link para baixar; dá para adiar ou desligar o aviso" } },
        { "0.2.7", "15/09/2026", "Conflitos claros e janela flexível",
            { "Conflitos mostram arquivo, versão neste PC e online com tamanho e data",
                "Janela redimensionável com scroll nas abas em telas menores",
                "Preferências rolam quando o conteúdo ultrapassa a altura da janela" } },
        { "0.2.6", "05/09/2026", "Conflitos: remoto/ambos e .directory",
            { "«Manter remoto» e «Ambos» não falham mais com erro 2 se a cópia remota faltava",
                "Arquivos .directory (ícone da pasta) deixam de gerar conflitos no espelho",
                "Conflitos antigos só de metadados são descartados ao iniciar o daemon" } },
        { "0.2.5", "14/08/2026", "OneDrive volta a baixar pasta vazia",
            { "Se ~/OneDrive estiver vazio e a nuvem tiver arquivos, o sync baixa de novo",
                "Arquivo só na nuvem nunca é tratado como “apagado no PC”" } },
        { "0.2.4", "14/08/2026", "Sync não apaga arquivos no PC",
            { "Exclusão na nuvem não remove mais a cópia local (evita pastas esvaziadas por listagem errada)",
                "Arquivos novos só no PC continuam sendo enviados para a nuvem" } },
        { "0.2.3", "14/08/2026", "Não apagar pasta local após sync travado",
            { "Se o OneDrive não listar uma pasta, o Quillmere não esvazia a cópia no PC",
                "Arquivos novos colocados no disco enquanto o sync estava parado sobem na nuvem" } },
        { "0.2.2", "14/08/2026", "Escolher pastas sincronizadas",
            { "Na primeira conexão, escolha quais pastas da raiz entram no PC",
                "Contas → Pastas… para incluir ou tirar pastas depois (não apaga o disco)",
                "Arquivos soltos na raiz sempre sincronizam; o Cofre Pessoal continua de fora" } },
        { "0.2.1", "13/08/2026", "OneDrive sem travar no Cofre Pessoal",
            { "Listagem e download inicial do OneDrive pasta a pasta, sem entrar no Cofre",
                "rclone que trava na API da Microsoft é encerrado; o sync continua nas outras pastas",
                "Menos transferências em paralelo no OneDrive para não cair no limite da Graph API" } },
        { "0.2.0", "12/08/2026", "Bandeja, fila, pastas na home e segurança",
            { "No login o Quillmere sobe só na bandeja, sem abrir a janela",
                "Aba Fila: arquivos pendentes, em transferência e recém-atualizados",
                "Pastas ~/GoogleDrive e ~/OneDrive na home, com ícone do serviço no Files",
                "Pastas legado Mirror e Offline deixam de ser criadas",
                "Tokens OAuth não vão mais na linha de comando; rclone.conf com escrita atómica e 0600",
                "Sync recusa caminhos com .. e ignora symlinks no espelho",
                "Instalação gráfica do rclone e fuse3 (deb/rpm) na primeira abertura",
                "Aba Releases com o histórico do que mudou em cada versão" } },
        { "0.1.0", "04/08/2026", "Espelho local (primeira versão)",
            { "Espelho completo em disco com sync bidirecional Google Drive e OneDrive",
                "Barra de progresso de sync nas contas", "Fechar a janela mantém o app na bandeja",
                "Controles LGPD: permissões restritas, privacidade e apagar dados locais",
                "Software livre sob a licença MIT" } },
    } };

} // namespace

std::span<const Release> table()
{
    // The array converts to a span over itself, so nothing is copied; the view stays valid because
    // the table lives as long as the program. Callers get the entries in the order written above,
    // and the page shows them in that order.
    return kReleases;
}

} // namespace kestrun_cloud_sync::pages::releases

namespace kestrun_cloud_sync::pages {

namespace {

    // The page's widgets are a template (ui/releases-page.ui).
    GType releases_page_type()
    {
        // These names are the ones `create` passes to `template_child`, so a name changed here has
        // to change there and in the template resource too.
        static constexpr std::array<const char*, 4> kChildren { "title", "intro", "current", "list" };
        static const WidgetTemplate shape { .type_name = "KestrunReleasesPage",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/releases-page.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

    // Builds one list row, returned floating so that the list it is appended to takes ownership. A
    // null `subtitle` leaves the row with its title alone, as the topic rows have it.
    GtkWidget* row(const std::string& title, const char* subtitle)
    {
        GtkWidget* widget = adw_action_row_new();
        // Adwaita rows read their texts as Pango markup by default, where a bare & or < is
        // special; this comes before the texts are set.
        show_plain_text(ADW_PREFERENCES_ROW(widget));
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(widget), title.c_str());
        if (subtitle != nullptr)
            adw_action_row_set_subtitle(ADW_ACTION_ROW(widget), subtitle);
        return widget;
    }

} // namespace

GtkWidget* ReleasesPage::create()
{
    using releases::kRunningVersion;
    // A new widget starts with a floating reference, and it is returned that way for the container
    // that takes the page in.
    GtkWidget* page = GTK_WIDGET(g_object_new(releases_page_type(), nullptr));
    gtk_label_set_text(GTK_LABEL(template_child(page, "title")), kestrun_core::i18n::t("tab.releases"));
    gtk_label_set_text(
        GTK_LABEL(template_child(page, "intro")), kestrun_core::i18n::t("page.releases.description"));
    // `kRunningVersion` is a string_view, so it is copied into a string before joining; the label
    // then copies the finished text, and `running` may go away.
    const std::string running = "Versão ativa: " + std::string(kRunningVersion);
    gtk_label_set_text(GTK_LABEL(template_child(page, "current")), running.c_str());

    GtkWidget* list = template_child(page, "list");
    for (const auto& release : releases::table()) {
        // Compares the characters, so the version must match exactly. If the table has no entry
        // for the running version, no release is marked and only the label above names it.
        const bool current = release.version == kRunningVersion;
        // With 0.2.8 running, its header starts "0.2.8 — versão atual · " and the next one "0.2.7
        // · ", each followed by the release's date.
        const std::string head = std::string(release.version) + (current ? " — versão atual · " : " · ")
            + std::string(release.date);
        // The temporary string gives the title a terminating zero, which a string_view doesn't
        // promise, and it lives until `row` returns.
        GtkWidget* header = row(head, std::string(release.title).c_str());
        if (current)
            gtk_widget_add_css_class(header, "quillmere-release-head-current");
        gtk_list_box_append(GTK_LIST_BOX(list), header);
        // Topics are siblings of their header, not children, so append order alone groups them:
        // 0.2.8 with its two topics takes three rows.
        for (const auto topic : release.topics) {
            GtkWidget* item = row(std::string(topic), nullptr);
            GtkWidget* icon
                = gtk_image_new_from_icon_name(current ? "emblem-ok-symbolic" : "view-list-symbolic");
            // The icon alone tells a current topic from an older one, so the same difference is
            // given in words.
            name_for_readers(icon, current ? "Na versão atual" : "Novidade");
            adw_action_row_add_prefix(ADW_ACTION_ROW(item), icon);
            gtk_list_box_append(GTK_LIST_BOX(list), item);
        }
    }

    return page;
}

} // namespace kestrun_cloud_sync::pages
