#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when the library exports anything beyond its external interface, or
# lacks a part of it.
#   tests/unit/check_exports.sh LIBRARY
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 LIBRARY" >&2
  exit 2
fi

api=brenlo::tarvik::api
impl=brenlo::tarvik::impl
zolt=zolt::servicemgr::api4
classes=(
  $api::TarvikMessage $api::GetAppPathMessage $api::IsAppInstalledMessage $api::IsAppRunningMessage
  $api::LaunchAppMessage $api::ErrorMessage $api::HostMessage $api::SuiteMessage
  $api::GetTargetSpecifiersMessage $api::EndPoint $api::MessageUtil $api::ITarvikMessageDispatcher
  $api::ITarvikMessageListener
  $impl::TarvikMessageCommon $impl::GetEndPointsMessage $impl::TarvikMessageDispatcher
  $impl::ZOLTEventListener
  $zolt::IServiceManagerAPI $zolt::ServiceManager $zolt::IEventDataListener $zolt::EventData
  $zolt::UpdateExtensionsData
)
# Classes with out-of-line members, which must therefore be present.
present=(
  $api::TarvikMessage $api::GetAppPathMessage $api::IsAppInstalledMessage $api::IsAppRunningMessage
  $api::LaunchAppMessage $api::ErrorMessage $api::HostMessage $api::SuiteMessage
  $api::GetTargetSpecifiersMessage $api::EndPoint $api::MessageUtil $api::ITarvikMessageDispatcher
  $impl::TarvikMessageCommon $impl::GetEndPointsMessage $impl::TarvikMessageDispatcher
  $impl::ZOLTEventListener $zolt::IServiceManagerAPI $zolt::ServiceManager
)
functions=($zolt::GetLibraryPath $zolt::fileExists $zolt::isServiceManagerInstalled)
constants=($zolt::EMPTY_STRING $zolt::ZOLT_NOT_INSTALLED $zolt::FATAL_ERROR)

symbols=$("${NM:-nm}" -D --defined-only -C "$1" | cut -d' ' -f3-)
[ -n "$symbols" ] || { echo "no exported symbols in $1" >&2; exit 1; }

# A symbol is allowed when it is a member, vtable or type information of a
# listed class, or a listed function or constant. Member templates may show
# their return type first.
quote() { sed 's/[][\.*^$]/\\&/g' <<<"$1"; }
patterns=()
for c in "${classes[@]}"; do
  q=$(quote "$c")
  patterns+=("^([^ ]+ )?$q::" "^vtable for $q\$" "^typeinfo for $q\$" "^typeinfo name for $q\$")
done
for f in "${functions[@]}"; do patterns+=("^([^ ]+ )?$(quote "$f")(\\[abi:cxx11\\])?\\("); done
for k in "${constants[@]}"; do patterns+=("^$(quote "$k")\$"); done

args=()
for p in "${patterns[@]}"; do args+=(-e "$p"); done
unexpected=$(grep -Ev "${args[@]}" <<<"$symbols" || true)
status=0
if [ -n "$unexpected" ]; then
  echo "exported beyond the external interface:" >&2
  echo "$unexpected" >&2
  status=1
fi
for name in "${present[@]}" "${functions[@]}" "${constants[@]}"; do
  if ! grep -Eq "^([^ ]+ )?$(quote "$name")(::|\\(|\\[|\$)" <<<"$symbols"; then
    echo "not exported: $name" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports match the external interface ($(wc -l <<<"$symbols") symbols)"
exit $status
